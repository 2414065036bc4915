-- A role that reads the hourly counts of every site (tallyd_shared.hourly_counts) and
-- nothing else. Run it once with psql after the first site's server has started, as a
-- superuser or as the role the servers connect with when that role may create roles:
--
--   psql "postgres://…/tallyd" -v server_role=tallyd -f docs/postgres-reader.sql
--
-- and give each tool a login of its own in that role:
--
--   CREATE ROLE grafana LOGIN PASSWORD '…' IN ROLE tallyd_reader;
\set ON_ERROR_STOP on

DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'tallyd_reader') THEN
        CREATE ROLE tallyd_reader NOLOGIN;
    END IF;
END $$;

GRANT USAGE ON SCHEMA tallyd_shared TO tallyd_reader;
GRANT SELECT ON tallyd_shared.hourly_counts TO tallyd_reader;
-- The servers replace the view as sites come and go; a view they make anew keeps the grant.
ALTER DEFAULT PRIVILEGES FOR ROLE :"server_role" IN SCHEMA tallyd_shared
    GRANT SELECT ON TABLES TO tallyd_reader;

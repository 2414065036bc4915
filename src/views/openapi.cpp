/*
 * Serves a fixed OpenAPI 3.0.3 description embedded in the program as a raw string. Nothing in it
 * is derived from the routes or the structures behind the answers, so a change to the occupancy,
 * analytics or report export answers has to be carried into the text by hand. The paths refer to
 * the shared schemas by name: Analytics uses Figures both for a room's totals and for each item of
 * its series, so a member added to Figures is described in both places. The token scheme is
 * declared once at the top level and applies to every path listed.
 */
#include "views/live.h"

namespace tally::views {
namespace {

// What an API token may read. Kept beside the handlers it describes; a test compares it
// with their real answers.
constexpr std::string_view kOpenAPI = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "tallyd",
    "version": "1",
    "description": "Read-only access with an API token: send \"Authorization: Bearer <token>\". Times are Unix seconds."
  },
  "components": {
    "securitySchemes": {"token": {"type": "http", "scheme": "bearer"}},
    "schemas": {
      "Occupancy": {
        "type": "object",
        "required": ["room", "inside", "capacity_warning", "capacity_max", "state", "since", "drift"],
        "properties": {
          "room": {"type": "string"},
          "inside": {"type": "integer", "minimum": 0},
          "capacity_warning": {"type": "integer", "nullable": true},
          "capacity_max": {"type": "integer", "nullable": true},
          "state": {"type": "string", "enum": ["normal", "warning", "full"]},
          "since": {"type": "integer", "description": "when the room opened today"},
          "drift": {"type": "integer", "description": "exits that would have taken the count below zero"}
        }
      },
      "Figures": {
        "type": "object",
        "required": ["start", "enters", "exits", "passed", "visitors", "avg_visit_s", "capture_rate", "open_s", "outside_hours", "complete"],
        "properties": {
          "start": {"type": "string"},
          "enters": {"type": "integer"},
          "exits": {"type": "integer"},
          "passed": {"type": "integer"},
          "visitors": {"type": "integer"},
          "avg_visit_s": {"type": "number"},
          "capture_rate": {"type": "number", "nullable": true},
          "open_s": {"type": "integer"},
          "outside_hours": {"type": "integer"},
          "complete": {"type": "number"}
        }
      },
      "Analytics": {
        "type": "object",
        "required": ["from", "to", "step", "compare", "rooms"],
        "properties": {
          "from": {"type": "string"},
          "to": {"type": "string"},
          "step": {"type": "string", "enum": ["hour", "day", "week", "month"]},
          "compare": {"type": "string", "enum": ["none", "previous", "year"]},
          "rooms": {
            "type": "array",
            "items": {
              "type": "object",
              "required": ["room", "totals", "series", "gaps", "compare", "change"],
              "properties": {
                "room": {"type": "string"},
                "totals": {"$ref": "#/components/schemas/Figures"},
                "series": {"type": "array", "items": {"$ref": "#/components/schemas/Figures"}},
                "gaps": {"type": "array", "items": {"type": "object"}},
                "compare": {"type": "object", "nullable": true},
                "change": {"type": "object", "nullable": true}
              }
            }
          }
        }
      }
    }
  },
  "security": [{"token": []}],
  "paths": {
    "/api/occupancy": {
      "get": {
        "summary": "Every room's occupancy now",
        "responses": {
          "200": {"description": "rooms", "content": {"application/json": {"schema": {"type": "array", "items": {"$ref": "#/components/schemas/Occupancy"}}}}},
          "401": {"description": "unknown or revoked token"}
        }
      }
    },
    "/api/analytics": {
      "get": {
        "summary": "Figures of rooms over a period, with a comparison",
        "parameters": [
          {"name": "from", "in": "query", "required": true, "schema": {"type": "string", "format": "date"}},
          {"name": "to", "in": "query", "required": true, "schema": {"type": "string", "format": "date"}},
          {"name": "step", "in": "query", "schema": {"type": "string", "enum": ["hour", "day", "week", "month"]}},
          {"name": "compare", "in": "query", "schema": {"type": "string", "enum": ["none", "previous", "year"]}},
          {"name": "room", "in": "query", "schema": {"type": "string"}, "description": "repeatable; all rooms without it"}
        ],
        "responses": {
          "200": {"description": "figures", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Analytics"}}}},
          "400": {"description": "a bad query, with the reason as text"},
          "401": {"description": "unknown or revoked token"}
        }
      }
    },
    "/api/reports/{id}/export/{format}": {
      "get": {
        "summary": "A stored report's file",
        "parameters": [
          {"name": "id", "in": "path", "required": true, "schema": {"type": "integer"}},
          {"name": "format", "in": "path", "required": true, "schema": {"type": "string", "enum": ["txt", "csv", "json", "xml", "xlsx", "pdf"]}}
        ],
        "responses": {
          "200": {"description": "the file, as a download"},
          "400": {"description": "an unknown format"},
          "401": {"description": "unknown or revoked token"},
          "404": {"description": "no such report"}
        }
      }
    }
  }
}
)json";

}  // namespace

// The text is sent exactly as written and is not parsed here, so a stray comma would reach the
// client as broken JSON. Renaming a schema means changing each reference to it as well. A member
// that is both required and nullable, such as capacity_max, must be present in the answer and may
// hold null; leaving the key out would break the description. The nullable keyword belongs to
// OpenAPI 3.0 and was dropped in 3.1, so raising the version string means rewriting those members
// too.
web::Error OpenAPI(server::Context& c) {
    // Set by hand because the body goes out as ready bytes, not as a value to be turned into JSON,
    // and set first because HTTP sends the headers ahead of the body.
    c.Header().Set("Content-Type", web::kJSONType);
    // The view points at a string literal, which lives as long as the process, so no copy has to
    // be kept for the answer.
    return c.WriteBytes(200, kOpenAPI);
}

}  // namespace tally::views

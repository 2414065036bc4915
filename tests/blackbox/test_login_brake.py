"""The login brake through the real tallyd: twenty failed attempts within the window stop an
address (and only that address) for the window, attempts sent at once are held to the same
limit, every password check waits in one bounded queue, and the credential change is braked like
the login. The brake touches no storage: these run on SQLite only."""
import time

from api import ADMIN, PASSWORD, Client

WRONG = "Неправильный логин/пароль"
# The brake's window, shortened for the test run (a minute in service): long enough for twenty
# password checks in a sanitised build on a busy machine.
WINDOW = 20
BRAKED = "Слишком много попыток входа, повторите через минуту"


def test_twenty_wrong_passwords_brake_that_address_only(api_server_factory):
    api_server = api_server_factory(times=f"login_brake={WINDOW}s").start()
    assert f"test times (TALLYD_TEST_TIMES): login_brake={WINDOW * 1000}ms" in api_server.log_lines()
    admin = api_server.login()
    guesser = api_server.client().fetch_csrf()
    started = time.monotonic()
    for i in range(20):
        r = guesser.login(ADMIN, f"guess{i}")
        assert (r.status, r.text) == (400, WRONG)
    braked_at = time.monotonic()
    assert braked_at - started < WINDOW, "twenty checks took longer than the window"
    # Refused without a look at the password, even the right one, and whatever the headers say.
    r = guesser.login(ADMIN, PASSWORD, headers={"X-Real-IP": "10.9.9.9"})
    assert (r.status, r.text) == (429, BRAKED)
    assert len(api_server.sessions()) == 1
    assert admin.get("/api/session").status == 200
    # Another address is checked as usual.
    other = Client(api_server.port, source="127.0.0.3").fetch_csrf()
    r = other.login(ADMIN, "guess")
    assert (r.status, r.text) == (400, WRONG)
    assert other.login(ADMIN, PASSWORD).status == 200
    # Once the window has passed, the braked address logs in with the right password.
    time.sleep(max(0.0, braked_at + WINDOW + 1 - time.monotonic()))
    assert guesser.login(ADMIN, PASSWORD).status == 200


def parallel(calls):
    """Runs the calls at once (released together by a barrier); their results in order."""
    import concurrent.futures
    import threading
    barrier = threading.Barrier(len(calls))

    def run(call):
        barrier.wait()
        return call()

    with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
        return list(pool.map(run, calls))


def test_parallel_wrong_passwords_are_held_to_the_brake_and_logged(api_server):
    guessers = [api_server.client().fetch_csrf() for _ in range(80)]
    results = parallel([lambda g=g, i=i: g.login(ADMIN, f"guess{i}") for i, g in enumerate(guessers)])
    answers = [(r.status, r.text) for r in results]
    assert set(answers) <= {(400, WRONG), (429, BRAKED)}, answers
    tried = answers.count((400, WRONG))
    assert 1 <= tried <= 20, answers
    lines = api_server.log_lines()
    assert lines.count("Неудачный вход с адреса 127.0.0.1") == tried
    # Every request beyond the twentieth was refused without a hash: the brake is on now.
    assert "Слишком много попыток входа с адреса 127.0.0.1: вход закрыт на минуту" in lines
    r = api_server.client().login()
    assert (r.status, r.text) == (429, BRAKED)


def test_every_login_costs_one_hash_in_a_bounded_queue(api_server):
    """A wrong user name is checked against the hash like a wrong password: forty at once
    from forty addresses (no brake) overflow the queue of waiting hashes, which answers 429
    at once, whichever part of the login was wrong."""
    clients = [Client(api_server.port, source=f"127.0.0.{10 + i}").fetch_csrf() for i in range(40)]
    results = parallel([lambda c=c, i=i: c.login("nobody" if i % 2 else ADMIN, "wrong")
                        for i, c in enumerate(clients)])
    answers = [(r.status, r.text) for r in results]
    assert set(answers) <= {(400, WRONG), (429, BRAKED)}, answers
    assert answers.count((400, WRONG)) >= 8, answers
    assert (429, BRAKED) in answers[1::2], answers  # wrong user names waited for the hash too
    assert api_server.client().login().status == 200


def test_the_credential_change_is_braked_like_the_login(api_server):
    admin = api_server.login()
    wrong = {"Username": "boss", "Password": "guess", "NewPassword": "n"}
    for _ in range(20):
        r = admin.put("/api/session/auth", json=wrong)
        assert (r.status, r.text) == (400, "Неверный пароль")
    right = {"Username": "boss", "Password": PASSWORD, "NewPassword": "n"}
    r = admin.put("/api/session/auth", json=right)
    assert (r.status, r.text) == (429, BRAKED)
    assert (api_server.client().login().status, admin.get("/api/session").status) == (429, 200)
    assert admin.get("/api/session").json() == {"Username": ADMIN}
    assert "Слишком много попыток входа с адреса 127.0.0.1: вход закрыт на минуту" in \
        api_server.log_lines()

"""The reference engine halvorin-desk, driven over its standard input and output as the launcher
drives it."""

import json
import os
import select
import stat
import subprocess
import time

import pytest

from conftest import ENGINE_NAME, bundle_bin, bundle_source

FRESH_STATUS = {"evt": "status", "loggedIn": False, "rejected": False, "email": None, "name": None,
                "orgId": None, "orgName": None, "orgLocale": None, "root": None}


class Engine:
    def __init__(self, sandbox, env=None, args=("--headless",)):
        self.env = env if env is not None else sandbox.env()
        self.proc = subprocess.Popen([str(bundle_bin(bundle_source()) / ENGINE_NAME), *args], env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buffer = b""

    def send(self, line):
        self.proc.stdin.write((line if isinstance(line, str) else json.dumps(line)).encode() + b"\n")
        self.proc.stdin.flush()

    def read_line(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                raise AssertionError(f"no line from the engine within {timeout:.0f} s")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("the engine closed its output")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8")

    def read(self):
        text = self.read_line()
        # Compact JSON with members in name order, as the launcher writes its own lines.
        obj = json.loads(text)
        assert text == json.dumps(obj, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
        return obj

    def ask(self, line):
        self.send(line)
        return self.read()

    def close(self, timeout=10.0):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        code = self.proc.wait(timeout)
        self.proc.stderr.close()
        self.proc.stdout.close()
        return code, self.buffer + rest


@pytest.fixture
def engine(sandbox):
    started = []

    def start(**kw):
        e = Engine(sandbox, **kw)
        started.append(e)
        return e

    yield start
    for e in started:
        if e.proc.poll() is None:
            e.proc.kill()
            e.proc.wait()


def state_file(sandbox):
    return sandbox.data / "halvorin-desk" / "state.json"


def sign_in(e, email="mina@example.com", name="민아"):
    return e.ask({"cmd": "session", "email": email, "jwt": "token-123", "name": name})


def test_a_fresh_engine_reports_a_signed_out_status_at_start(engine):
    assert engine().read() == FRESH_STATUS


def test_a_session_signs_in_and_survives_a_restart_in_a_private_file(engine, sandbox):
    e = engine()
    e.read()
    status = sign_in(e)
    assert status == {**FRESH_STATUS, "loggedIn": True, "email": "mina@example.com", "name": "민아"}
    assert e.close() == (0, b"")

    path = state_file(sandbox)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert sorted(p.name for p in path.parent.iterdir()) == ["state.json"]  # no temporary left behind

    again = engine()
    assert again.read() == status


def test_a_session_without_email_and_name_signs_in_with_nulls(engine):
    e = engine()
    e.read()
    status = e.ask({"cmd": "session", "email": None, "jwt": "t", "name": None})
    assert status["loggedIn"] is True and status["email"] is None and status["name"] is None


def test_a_session_with_an_empty_token_is_refused_and_reported(engine):
    e = engine()
    e.read()
    assert e.ask({"cmd": "session", "email": "a@b.c", "jwt": "", "name": None}) == FRESH_STATUS


def test_status_lines_never_carry_the_session_token(engine):
    e = engine()
    e.read()
    sign_in(e)
    e.send({"cmd": "listOrgs"})
    e.send({"cmd": "retry"})
    code, rest = e.close()
    assert code == 0
    assert b"token-123" not in rest


def test_list_orgs_offers_workspaces_of_several_locales_once_signed_in(engine):
    e = engine()
    e.read()
    assert e.ask({"cmd": "listOrgs"}) == {"evt": "orgSelect", "orgs": []}
    sign_in(e)
    answer = e.ask({"cmd": "listOrgs"})
    assert answer["evt"] == "orgSelect"
    orgs = answer["orgs"]
    assert {o["locale"] for o in orgs} >= {"ko", "en", "ja", "zh-TW"}
    assert len({o["id"] for o in orgs}) == len(orgs)
    assert all(isinstance(o["name"], str) and o["name"] for o in orgs)


def test_select_org_takes_a_listed_workspace_and_refuses_others(engine):
    e = engine()
    e.read()
    refused = e.ask({"cmd": "selectOrg", "orgId": "ws-london", "orgLocale": None, "orgName": None})
    assert refused == FRESH_STATUS  # not signed in yet
    signed_in = sign_in(e)
    org = next(o for o in e.ask({"cmd": "listOrgs"})["orgs"] if o["locale"] == "ja")
    chosen = e.ask({"cmd": "selectOrg", "orgId": org["id"], "orgLocale": None, "orgName": None})
    assert chosen == {**signed_in, "orgId": org["id"], "orgName": org["name"], "orgLocale": "ja"}
    unknown = e.ask({"cmd": "selectOrg", "orgId": "no-such-workspace", "orgLocale": "en", "orgName": "X"})
    assert unknown == chosen


def test_set_root_takes_an_existing_absolute_folder_only(engine, sandbox):
    e = engine()
    e.read()
    folder = sandbox.home / "작업 폴더"
    folder.mkdir()
    assert e.ask({"cmd": "setRoot", "path": str(folder)})["root"] == str(folder)
    for bad in ("relative/path", str(sandbox.home / "missing"), str(state_file(sandbox)), ""):
        assert e.ask({"cmd": "setRoot", "path": bad})["root"] == str(folder), bad


def test_logout_signs_out_and_forgets_the_workspace_but_keeps_the_root(engine, sandbox):
    e = engine()
    e.read()
    sign_in(e)
    org = e.ask({"cmd": "listOrgs"})["orgs"][0]
    e.ask({"cmd": "selectOrg", "orgId": org["id"], "orgLocale": None, "orgName": None})
    e.ask({"cmd": "setRoot", "path": str(sandbox.home)})
    assert e.ask({"cmd": "logout"}) == {**FRESH_STATUS, "root": str(sandbox.home)}
    assert e.close()[0] == 0
    assert engine().read() == {**FRESH_STATUS, "root": str(sandbox.home)}


def test_signing_in_as_another_account_drops_the_previous_workspace(engine):
    e = engine()
    e.read()
    sign_in(e)
    org = e.ask({"cmd": "listOrgs"})["orgs"][0]
    e.ask({"cmd": "selectOrg", "orgId": org["id"], "orgLocale": None, "orgName": None})
    same = sign_in(e)
    assert same["orgId"] == org["id"]
    other = sign_in(e, email="jun@example.com", name="준")
    assert other["orgId"] is None and other["email"] == "jun@example.com"


def test_retry_reports_the_current_status(engine):
    e = engine()
    first = e.read()
    assert e.ask({"cmd": "retry"}) == first


@pytest.mark.parametrize("line", [
    "", "   ", "\t", "[1]", "5", "\"session\"", "{bad", '{"cmd":"retry"} extra', '{"cmd":5}', '{"evt":"status"}',
    '{"cmd":"Retry"}', '{"cmd":"nonsense"}', '{"cmd":"session","jwt":5}', '{"cmd":"session"}',
    '{"cmd":"session","jwt":"t","email":7}', '{"cmd":"selectOrg"}', '{"cmd":"setRoot","path":null}',
])
def test_malformed_or_unknown_lines_are_ignored_without_output(engine, line):
    e = engine()
    first = e.read()
    e.send(line)
    # The next real command is answered first: nothing came out for the ignored line.
    assert e.ask({"cmd": "retry"}) == first


def test_input_with_a_carriage_return_and_blanks_is_understood(engine):
    e = engine()
    e.read()
    e.send('  {"cmd":"session","email":null,"jwt":"t","name":null}  \r')
    assert e.read()["loggedIn"] is True


def test_quit_ends_the_engine_with_status_0(engine):
    e = engine()
    e.read()
    e.send({"cmd": "quit"})
    assert e.proc.wait(10) == 0


def test_end_of_input_ends_the_engine_with_status_0(engine):
    e = engine()
    e.read()
    assert e.close() == (0, b"")


def test_the_engine_refuses_to_start_without_headless(engine):
    e = engine(args=())
    code, out = e.close()
    assert code == 2 and out == b""


def test_an_unreadable_state_file_is_kept_aside_and_the_engine_starts_signed_out(engine, sandbox):
    path = state_file(sandbox)
    path.parent.mkdir(parents=True)
    path.write_text("{ not json")
    e = engine()
    assert e.read() == FRESH_STATUS
    assert (path.parent / "state.json.bad").read_text() == "{ not json"
    sign_in(e)
    assert json.loads(path.read_text())["session"]["email"] == "mina@example.com"


def test_without_xdg_data_home_the_state_lives_under_local_share(engine, sandbox):
    env = sandbox.env()
    del env["XDG_DATA_HOME"]
    e = engine(env=env)
    e.read()
    sign_in(e)
    assert (sandbox.home / ".local" / "share" / "halvorin-desk" / "state.json").is_file()
    assert not (sandbox.data / "halvorin-desk").exists()

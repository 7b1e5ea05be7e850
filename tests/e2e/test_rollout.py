"""A staged rollout as the installs meet it: the next version, published with a rollout that has
reached half of the installs, is taken at start by the fresh installs whose place in line it has
reached and by no other, each install keeping its place (and so its decision) at its next start; a
paused version is taken by no install on its own, and from the pill at once.

Each install is its own state folder (XDG_STATE_HOME), which holds its place in line and its log.
In the first test the manifest names a wrong digest for the archive, so an install that takes the
version stops after its download: what is looked at is the decision, made before any download
(test_self_update.py follows whole installs).
"""

import datetime
import json
import os
import signal

from channel import utc_text
from conftest import DEADLINE, START_DEADLINE, wait_for
from flows import DIGEST, SIGNED_IN, TEXTS
from flows import flow, next_release  # noqa: F401  (the fixtures)
from test_self_update import wait_new_version, wait_pill_offers_update

KO = TEXTS["ko"]
NOT_YET = "단계적 배포 중인 버전 — 이 설치의 차례가 아직 오지 않아 자동 설치를 미룹니다."
PAUSED = "배포가 일시 중지된 버전 — 자동 설치를 하지 않습니다."
DIGEST_MISMATCH = "sha256 불일치 — 손상/위조 의심으로 설치를 중단합니다."
INSTALLS = 12


def launch_as_install(flow, state_home):
    """The launcher with its own state folder, as on another machine."""
    own_env = flow.env

    def env():
        return dict(own_env(), XDG_STATE_HOME=str(state_home))

    flow.env = env
    try:
        return flow.launch()
    finally:
        flow.env = own_env


def install_log(state_home):
    folder = state_home / "tarnik"
    if not folder.is_dir():
        return ""
    return "".join(p.read_text(errors="replace") for p in sorted(folder.iterdir())
                   if p.is_file() and "log" in p.name and p.name != "state.lock")


def place_in_line(state_home):
    return json.loads((state_home / "tarnik" / "state.json").read_text())["rolloutPosition"]


def archive_requests(flow, release):
    return [r for r in flow.devstack.requests() if r[:3] == ("update", "GET", f"/launcher/{release.archive_name}")]


def decision_at_start(flow, state_home, release):
    """Starts the install, waits for its unattended attempt at page load to decide, and ends it:
    True when it took the version (downloaded the archive), False when the rollout kept it waiting."""
    downloads = len(archive_requests(flow, release))
    earlier = len(install_log(state_home))  # what the install's earlier starts logged
    launcher = launch_as_install(flow, state_home)
    try:
        said = wait_for(lambda: next((t for t in (NOT_YET, DIGEST_MISMATCH) if t in install_log(state_home)[earlier:]),
                                     None), f"the unattended attempt of {state_home.name}", START_DEADLINE)
    finally:
        try:
            os.killpg(launcher.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        launcher.proc.wait(10)
    took = said == DIGEST_MISMATCH
    assert len(archive_requests(flow, release)) == downloads + (1 if took else 0), \
        "only an install that takes the version downloads it"
    return took


def test_a_rollout_that_reached_half_the_installs_is_taken_by_those_it_reached_each_keeping_its_decision(
        flow, next_release):
    site = flow.sandbox.root / "updates"
    now = datetime.datetime.now(datetime.timezone.utc)
    manifest = dict(next_release.manifest, rollout={"start": utc_text(now - datetime.timedelta(hours=12)), "hours": 24})
    manifest[DIGEST] = "0" * 64
    next_release.copy_to(site, manifest)
    flow.start_services(update_dir=site)
    flow.desktop.install_bundle(engine="spy")

    installs = [flow.sandbox.root / f"install-{k}" for k in range(INSTALLS)]
    first = {}
    for state_home in installs:
        first[state_home] = decision_at_start(flow, state_home, next_release)
        # Half of the line is reached: the places before it take the version, the others wait.
        place = place_in_line(state_home)
        assert 0 <= place < 1
        assert first[state_home] == (place <= 0.5), (state_home.name, place)
    taken = sum(first.values())
    assert 0 < taken < INSTALLS, f"{taken} of {INSTALLS} fresh installs took the version at start"

    for state_home in installs:
        place = place_in_line(state_home)
        assert decision_at_start(flow, state_home, next_release) == first[state_home], state_home.name
        assert place_in_line(state_home) == place, "the place in line is kept across starts"


def test_a_paused_version_is_not_taken_unattended_and_is_taken_from_the_pill(flow, next_release):
    site = flow.sandbox.root / "updates"
    now = datetime.datetime.now(datetime.timezone.utc)
    # A rollout long since through its line, then paused: without the pause every install would
    # take the version at its start.
    manifest = dict(next_release.manifest,
                    rollout={"start": utc_text(now - datetime.timedelta(hours=48)), "hours": 24, "paused": True})
    next_release.copy_to(site, manifest)
    launcher, wid = flow.start_signed_in(site)
    # The account stays signed in: the new version's engine says so the moment it starts.
    flow.desktop.spy.say_at_start(SIGNED_IN)
    state_home = flow.sandbox.home / ".local" / "state"
    wait_for(lambda: PAUSED in install_log(state_home), "the unattended attempt at page load to decline", DEADLINE)
    screen = wait_pill_offers_update(flow, launcher)
    assert archive_requests(flow, next_release) == []
    assert launcher.running()

    flow.click(screen.pill(), wid)
    wait_new_version(flow, launcher, next_release)

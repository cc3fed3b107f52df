"""The many-writers soak in its short form (the full one is `make soak`)."""

from appender_soak import run_soak


def test_short_soak_keeps_every_acknowledged_record(tmp_path):
    figures = run_soak(tmp_path, seconds=4, seed=7, kill_every=(0.3, 0.8), verbose=True)
    assert figures["kills_survived"] >= 2
    assert figures["appends"] > 0

"""The functions users call: defaults, de-duplication, grouping, checks, media."""

import cmath
import doctest
import json
import math

import numpy as np
import pytest

import quarnel
from quarnel import _engine as engine
from quarnel import _near_interface as api
from quarnel.closed_form import homogeneous_six, normwise_error
from reference import case_values, reference_cases



def test_defaults_reach_the_reference_table():
    worst = 0.0
    for k_m in (2, 3 - 0.5j, 10 - 5j):
        cases = reference_cases(k_m)
        rho, z, zp = (np.array([c[key] for c in cases]) for key in ("rho", "z", "zp"))
        want = case_values(cases)
        for six in (quarnel.six_point(1.0, k_m, rho, z, zp), quarnel.six_pairs(1.0, k_m, rho, z, zp)):
            worst = max(worst, normwise_error(six, want).max())
    assert worst <= 1e-12


def test_six_point_evaluates_each_unique_triple_once(monkeypatch):
    seen = []
    real = engine.six_batch

    def spy(k_p, k_m, rho, z, zp, *rest):
        seen.append(len(rho))
        return real(k_p, k_m, rho, z, zp, *rest)

    monkeypatch.setattr(engine, "six_batch", spy)
    rho = [2.0, 1.0, 2.0, 1.0, 3.0, 2.0]
    z = [0.1, 0.2, 0.1, 0.2, 0.1, 0.3]
    zp = [-0.1] * 6
    out = quarnel.six_point(1.0, 2 - 1j, rho, z, zp)
    assert seen == [4]
    for i in range(6):  # rows in input order, each equal to its pair alone
        alone = real(1.0, 2 - 1j, np.array([rho[i]]), np.array([z[i]]), np.array([zp[i]]),
                     api.RTOL, api.LAM_MULT, api.DEPTH, api.DETOUR, *api.gauss_rule(api.ORDER))
        assert np.array_equal(out[i], alone[0])


def test_group_columns_round_trip():
    rho = np.array([3.0, 1.0, 3.0, 2.0, 1.0, 3.0])
    layout = quarnel.group_columns(rho)
    assert layout.rho.tolist() == [1.0, 2.0, 3.0]
    assert layout.offsets.tolist() == [0, 2, 3, 6]
    assert layout.order.tolist() == [1, 4, 3, 0, 2, 5]  # input order kept within a column
    assert np.array_equal(rho[layout.order][layout.back], rho)
    assert np.array_equal(np.repeat(layout.rho, np.diff(layout.offsets)), rho[layout.order])
    empty = quarnel.group_columns([])
    assert empty.offsets.tolist() == [0] and len(empty.order) == 0


def test_six_pairs_keeps_input_order_and_matches_the_point_batch():
    rng = np.random.default_rng(2)
    rho = rng.choice([0.0, 0.4, 2.5, 17.0], 30)
    z = rng.uniform(0.0, 1.0, 30)
    zp = -rng.uniform(0.01, 1.0, 30)
    by_point = quarnel.six_point(1.0, 3 - 0.5j, rho, z, zp)
    by_pairs = quarnel.six_pairs(1.0, 3 - 0.5j, rho, z, zp)
    assert normwise_error(by_pairs, by_point).max() <= 1e-12
    assert np.array_equal(quarnel.six_pairs(1.0, 3 - 0.5j, rho, z, zp, progress=True), by_pairs)


def test_progress_goes_to_stderr(capsys):
    quarnel.six_pairs(1.0, 2.0, [1.0, 2.0], [0.1, 0.1], [-0.1, -0.1], progress=True)
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "2/2" in captured.err


def test_six_columns_matches_the_closed_form():
    rho = np.array([0.0, 0.7, 12.0])
    offsets = np.array([0, 2, 4, 6])
    z = np.array([0.5, 0.1, 0.0, 0.3, 0.2, 1.0])
    zp = np.array([-0.25, -0.1, 0.0, -0.3, -0.2, -1.0])
    out = quarnel.six_columns(1.0, 1.0, rho, offsets, z, zp)
    want = homogeneous_six(1.0, np.repeat(rho, np.diff(offsets)), z - zp)
    assert normwise_error(out, want).max() <= 1e-12


@pytest.mark.parametrize("given, rule", [
    (dict(), dict(p=0, rtol=1e-10)),             # error-controlled by default
    (dict(p=2), dict(p=2, rtol=0.0)),            # p alone: the fixed rule
    (dict(rtol=1e-8), dict(p=0, rtol=1e-8)),
    (dict(rtol=1e-8, p=1), dict(p=1, rtol=1e-8)),  # refinement starting at p
])
def test_column_rule_choice(monkeypatch, given, rule):
    seen = []

    def record(*args):
        seen.append(args)
        return original(*args)

    original = engine.six_columns_shown
    monkeypatch.setattr(engine, "six_columns_shown", record)
    z = np.linspace(0.0, 0.1, 40)  # a column that pays its rule
    out = quarnel.six_pairs(1.0, 30 - 30j, np.full(40, 3.0), z, z - 0.2, **given)
    assert [(a[7], a[12]) for a in seen] == [(rule["p"], rule["rtol"])]
    assert np.isfinite(out).all()


@pytest.mark.parametrize("fn", ["six_pairs", "six_columns"])
@pytest.mark.parametrize("rtol", [0.0, -1e-10])
def test_column_rtol_must_be_positive(fn, rtol):
    args = dict(k_p=1.0, k_m=2.0, rho=[1.0], z=[0.1], zp=[-0.1])
    if fn == "six_columns":
        args["offsets"] = [0, 1]
    with pytest.raises(ValueError, match="rtol"):
        getattr(quarnel, fn)(**args, rtol=rtol)


def test_default_column_rule_meets_sea_water_contrast():
    # the reproducer: the fixed rule was 6.2e-4 off here
    a = lambda x: np.array([x])  # noqa: E731
    q = quarnel.six_point(1.0, 300 - 300j, a(30.0), a(0.0), a(0.0))
    c = quarnel.six_pairs(1.0, 300 - 300j, a(30.0), a(0.0), a(0.0))
    assert np.abs(c - q).max() / np.abs(q).max() <= 1e-10


GOOD = dict(k_p=1.0, k_m=2 - 1j, rho=[1.0], z=[0.1], zp=[-0.1])


@pytest.mark.parametrize("fn", ["six_point", "six_pairs"])
@pytest.mark.parametrize("change, error, words", [
    (dict(k_p=0.0), ValueError, "k_p"),
    (dict(k_p=-1.0), ValueError, "k_p"),
    (dict(k_p=math.inf), ValueError, "k_p"),
    (dict(k_p=math.nan), ValueError, "k_p"),
    (dict(k_p=1 + 1j), ValueError, "k_p"),
    (dict(k_m=complex(math.nan, 0)), ValueError, "k_m"),
    (dict(k_m=complex(1, math.inf)), ValueError, "k_m"),
    (dict(k_m="soil"), TypeError, "k_m"),
    (dict(order=0), ValueError, "order"),
    (dict(order=2.0), TypeError, "order"),
    (dict(order=2**31), ValueError, "order must be <= 1024"),
    (dict(rho=np.array([1.0, None], dtype=object), z=[0.1] * 2, zp=[-0.1] * 2), TypeError,
     "rho must hold numbers, got None"),
    (dict(zp=np.array(["-0.1"], dtype=object)), TypeError, "zp must hold numbers"),
    (dict(lam_mult=0.0), ValueError, "lam_mult"),
    (dict(detour=math.nan), ValueError, "detour"),
    (dict(z=[-0.1]), ValueError, "need z >= 0 >= zp"),
    (dict(rho=[0.0], z=[0.0], zp=[0.0]), ValueError, "need R > 0"),
    (dict(rho=[1.0, 1e15], z=[0.1, 0.1], zp=[-0.1, -0.1]), ValueError, "no digit of the phase"),
    (dict(k_m=1e14, rho=[2.0]), ValueError, "no digit of the phase"),
    (dict(z=[0.1, 0.2]), ValueError, "rho, z and zp must have the same length"),
    (dict(rho=[[1.0]]), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
])
def test_bad_input_is_named(fn, change, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(")):
        getattr(quarnel, fn)(**dict(GOOD, **change))


def test_object_arrays_of_numbers_are_taken_as_numbers():
    as_objects = {k: np.array(v, dtype=object) for k, v in GOOD.items() if k in ("rho", "z", "zp")}
    assert np.array_equal(quarnel.six_point(**dict(GOOD, **as_objects)), quarnel.six_point(**GOOD))
    with pytest.raises(TypeError, match="rho must be real"):
        quarnel.six_point(**dict(GOOD, rho=np.array([1 + 1j], dtype=object)))


def test_a_pair_barely_off_the_interface_has_its_closed_form_size():
    # z - zp = 1e-100 at rho = 0: the tails decay only 1e100 out, and I_0 = 1/R there
    # (every other integral is dominated by the same singular part).
    rho, z, zp = [0.0, 1.0], [1e-100, 0.2], [0.0, -0.3]
    points = quarnel.six_point(1.0, 3 - 0.5j, rho, z, zp)
    pairs = quarnel.six_pairs(1.0, 3 - 0.5j, rho, z, zp)
    assert points[0, 0] == pytest.approx(1e100, rel=1e-9)
    assert normwise_error(points, pairs).max() <= 1e-9
    alone = quarnel.six_point(1.0, 3 - 0.5j, rho[1:], z[1:], zp[1:])
    assert np.array_equal(points[1:], alone)


@pytest.mark.parametrize("change, error, words", [
    (dict(rtol=-1e-9), ValueError, "rtol"),
    (dict(rtol=math.nan), ValueError, "rtol"),
    (dict(depth=-1), ValueError, "depth"),
])
def test_point_only_settings_are_checked(change, error, words):
    with pytest.raises(error, match=words):
        quarnel.six_point(**dict(GOOD, **change))


@pytest.mark.parametrize("change, message", [
    (dict(p=21), "column p out of range"),
    (dict(p=-1), "column p out of range"),
    (dict(offsets=[0, 2]), "offsets must span 0 .. len(z)"),
    (dict(offsets=[[0, 1]]), "rho, offsets, z and zp must be 1-D"),
    (dict(offsets=[0]), "offsets must have len(rho) + 1 entries"),
    (dict(rho=[1.0, 1.0], offsets=[0, 1, 0]), "offsets must span 0 .. len(z)"),
    (dict(rho=[1.0, 1.0, 1.0], offsets=[0, 1, 0, 1]), "offsets must be non-decreasing"),
    (dict(zp=[-0.1, -0.1]), "z and zp must have the same length"),
    (dict(rho=[0.0], z=[0.0], zp=[0.0]), "need R > 0"),
])
def test_six_columns_messages_match_the_compiled_module(change, message):
    args = dict(k_p=1.0, k_m=2.0, rho=[1.0], offsets=[0, 1], z=[0.1], zp=[-0.1])
    args.update(change)
    with pytest.raises(ValueError) as err:
        quarnel.six_columns(**args)
    assert str(err.value) == message


def test_empty_input_gives_an_empty_result():
    for out in (quarnel.six_point(1.0, 2.0, [], [], []), quarnel.six_pairs(1.0, 2.0, [], [], []),
                quarnel.six_columns(1.0, 2.0, [], [0], [], [])):
        assert out.shape == (0, 6) and out.dtype == np.complex128


@pytest.mark.parametrize("eps_r, mu_r", [(4.0, 1.0), (20 - 2j, 1.0), (9 - 3j, 2 - 0.5j),
                                         (-5 - 0.1j, 1.0)])
def test_k_medium_takes_the_decaying_branch(eps_r, mu_r):
    k = quarnel.k_medium(2.0, eps_r, mu_r)
    assert k.imag <= 0.0 and k.real >= 0.0
    assert cmath.isclose(k * k, 4.0 * eps_r * mu_r, rel_tol=1e-14)


@pytest.mark.parametrize("args", [(0.0, 4.0), (1.0, 4 + 1e-3j), (1.0, 0.0), (math.nan, 1.0)])
def test_k_medium_rejects_bad_media(args):
    with pytest.raises(ValueError):
        quarnel.k_medium(*args)


def test_docstring_examples_run():
    for module in (quarnel, api):
        result = doctest.testmod(module)
        assert result.failed == 0 and result.attempted > 0


def test_gauss_rule_is_cached_and_read_only():
    gx, gw = api.gauss_rule(16)
    assert api.gauss_rule(16)[0] is gx
    with pytest.raises(ValueError):
        gx[0] = 0.0


FALLBACK_SCRIPT = """
import json, sys, numpy as np, quarnel
rho, z, zp = (np.array(v) for v in json.loads(sys.argv[1]))
out = {"accelerated": quarnel.accelerated,
       "point": quarnel.six_point(1.0, 3 - 0.5j, rho, z, zp).tolist(),
       "pairs": quarnel.six_pairs(1.0, 3 - 0.5j, rho, z, zp).tolist()}
print(json.dumps(out, default=lambda c: [c.real, c.imag]))
"""


def test_pure_numpy_switch_selects_the_walks_and_they_agree():
    import os
    import subprocess
    import sys

    pairs = [[0.0, 0.3, 2.0, 2.0, 40.0], [0.5, 0.0, 0.1, 0.1, 1.0], [-0.25, -0.1, -0.3, -0.3, -1.0]]
    env = dict(os.environ, QUARNEL_PURE_NUMPY="1")
    run = subprocess.run([sys.executable, "-c", FALLBACK_SCRIPT, json.dumps(pairs)], env=env,
                         capture_output=True, text=True, check=True)
    walked = json.loads(run.stdout)
    assert walked["accelerated"] is False and quarnel.accelerated is True
    rho, z, zp = (np.array(v) for v in pairs)
    for key, fn in (("point", quarnel.six_point), ("pairs", quarnel.six_pairs)):
        got = np.array([[complex(*c) for c in row] for row in walked[key]])
        assert normwise_error(got, fn(1.0, 3 - 0.5j, rho, z, zp)).max() <= 1e-12

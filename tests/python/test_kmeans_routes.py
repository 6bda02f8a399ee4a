"""KMeans's plan: which route a fit takes, and what every route promises whatever engine runs it:
exact labels, exact inertia, the same model at any thread count, and the true partition of
separated clusters."""

import numpy as np
import pytest

from vantorix import KMeans, _plan, _twolevel
from vantorix import _vantorix as vx


def brute_force(x, centers):
    """float64 nearest centers (lowest index on ties), their distances, and the runner-up margins."""
    x64, c64 = x.astype(np.float64), centers.astype(np.float64)
    d = (x64**2).sum(1)[:, None] - 2 * x64 @ c64.T + (c64**2).sum(1)[None, :]
    labels = d.argmin(1)
    best = d[np.arange(len(x)), labels]
    d[np.arange(len(x)), labels] = np.inf
    return labels, np.maximum(best, 0.0), d.min(1) - best


def near_tie_data(n_centers=80, per=20, d=16, seed=0):
    """Clusters whose rows include midpoints between two blob centers, so many rows sit close to a
    tie between two centers."""
    rng = np.random.default_rng(seed)
    means = rng.normal(0, 4, (n_centers, d))
    x = (means[rng.integers(0, n_centers, n_centers * per)] + rng.normal(0, 1, (n_centers * per, d)))
    pairs = rng.integers(0, n_centers, (n_centers * 2, 2))
    mids = (means[pairs[:, 0]] + means[pairs[:, 1]]) / 2 + rng.normal(0, 1e-3, (len(pairs), d))
    return np.concatenate([x, mids]).astype(np.float32)


@pytest.mark.parametrize(
    "shape, kwargs, route, reason",
    [
        ((2000, 16, 80), {}, "compressed", "k = 80 >= 64"),
        ((2000, 16, 80), dict(init="k-means++"), "exact", "init='k-means++'"),
        ((2000, 16, 80), dict(init=None), "exact", "starting centers given"),
        ((2000, 16, 80), dict(weighted=True), "exact", "sample_weight"),
        ((2000, 16, 80), dict(spherical=True), "exact", "spherical"),
        ((2000, 16, 63), {}, "exact", "k = 63 < 64"),
        ((1000, 16, 80), {}, "exact", "1000 rows < 16 per cluster"),
        ((2000, 4, 80), {}, "exact", "4 features"),
        ((2000, 16, 80), dict(max_iter=1), "exact", "max_iter = 1"),
        ((70000, 16, 4096), {}, "two-level", "k = 4096 >= 4096"),
        ((70000, 16, 4095), {}, "compressed", "k = 4095 >= 64"),
        ((70000, 16, 4096), dict(init="k-means++"), "exact", "init='k-means++'"),
    ],
)
def test_the_plan_picks_a_route_by_shape_and_options(shape, kwargs, route, reason):
    options = dict(init="auto", weighted=False, spherical=False, max_iter=300)
    options.update(kwargs)
    plan = _plan.plan_kmeans(*shape, **options)
    assert (plan.route, reason in plan.reason) == (route, True), str(plan)
    if route == "two-level":
        assert plan.groups == _twolevel.group_count(shape[2], plan.probes) and plan.passes <= options["max_iter"]
    if route == "compressed":
        assert plan.start_rows == min(shape[0], max(_plan.START_MIN_ROWS, _plan.START_ROWS_PER_CLUSTER * shape[2]))
        assert plan.hybrid_passes + plan.exact_passes <= options["max_iter"]


@pytest.mark.parametrize("kwargs, route", [({}, "compressed"), (dict(init="k-means++"), "exact"),
                                           (dict(init="random", n_init=2), "exact")])
def test_every_route_ends_on_exact_labels_and_inertia(kwargs, route):
    x = near_tie_data()
    model = KMeans(80, random_state=3, **kwargs).fit(x)
    assert model.plan_.route == route
    labels, distances, margins = brute_force(x, model.cluster_centers_)
    decided = margins > 1e-3 * (1.0 + distances)  # float32 cannot tell closer ties apart
    assert decided.mean() > 0.9
    np.testing.assert_array_equal(model.labels_[decided], labels[decided])
    np.testing.assert_array_equal(model.labels_, model.predict(x))
    exact = float(((x.astype(np.float64) - model.cluster_centers_[model.labels_]) ** 2).sum())
    assert model.inertia_ == pytest.approx(exact, rel=1e-5)
    assert model.n_iter_ == len(model.inertia_history_) <= model.max_iter


def test_the_compressed_route_is_the_same_model_at_one_and_two_threads(run_python):
    code = (
        "import hashlib, numpy as np, vantorix\n"
        "rng = np.random.default_rng(4)\n"
        "x = (rng.normal(0, 3, (90, 24))[rng.integers(0, 90, 3000)] + rng.normal(0, 1, (3000, 24))).astype(np.float32)\n"
        "m = vantorix.KMeans(90, random_state=5).fit(x)\n"
        "assert m.plan_.route == 'compressed'\n"
        "h = hashlib.sha256()\n"
        "for a in (m.cluster_centers_, m.labels_, m.inertia_history_): h.update(np.ascontiguousarray(a).tobytes())\n"
        "print(h.hexdigest(), m.n_iter_)\n"
    )
    one, two = (run_python(code, VANTORIX_NUM_THREADS=t) for t in ("1", "2"))
    assert one == two


@pytest.fixture
def two_level_from_64(monkeypatch):
    """The two-level route from k = 64, so that small data takes it."""
    monkeypatch.setattr(_plan, "TWO_LEVEL_MIN_CLUSTERS", 64)


def test_two_level_passes_stay_within_one_percent_of_flat_passes_from_the_same_start():
    rng = np.random.default_rng(7)
    means = rng.normal(0, 3, (400, 24))
    x = (means[rng.integers(0, 400, 30000)] + rng.normal(0, 1, (30000, 24))).astype(np.float32)
    k, passes = 256, 6
    groups = _twolevel.group_count(k, _plan.TWO_LEVEL_PROBES)
    centers, owner = _twolevel.start_centers(x, k, groups, 32 * k, _plan.TWO_LEVEL_FINE_PASSES, 0, False)
    assert np.array_equal(np.sort(owner), owner) and np.bincount(owner, minlength=groups).sum() == k
    two = _twolevel.Passes(x, centers, owner, _plan.TWO_LEVEL_PROBES)
    for p in range(passes):
        two.assign()
        if p + 1 < passes:
            two.update()
    flat = vx._NativeDenseKMeans(k, iterations=passes)
    flat.fit_with(x, init_centers=centers)
    labels, _, _ = brute_force(x, two.centers)
    exact = float(((x.astype(np.float64) - two.centers[labels]) ** 2).sum(1).mean())
    assert exact <= 1.01 * flat.inertia_history[-1]
    assert two.distance_sum() / len(x) >= exact * (1 - 1e-6)  # candidates' nearest, never nearer


def test_a_cell_too_small_for_a_center_forms_no_group():
    rng = np.random.default_rng(3)
    x = np.concatenate([rng.normal(0, 1, (3000, 16)), 1e3 + rng.normal(0, 1, (3, 16))]).astype(np.float32)
    centers, owner = _twolevel.start_centers(x, 64, 23, 3003, 2, 0, False)
    counts = np.bincount(owner)
    assert counts.sum() == 64 and (counts > 0).all() and (np.diff(owner) >= 0).all()
    two = _twolevel.Passes(x, centers, owner, 8)
    assert np.isfinite(two.group_centers).all() and np.isfinite(two.assign())
    two.update()
    assert np.isfinite(two.centers).all()


@pytest.mark.parametrize("counts, k", [([5, 0, 3, 2], 4), ([1, 1, 1], 3), ([100, 1, 1], 3), ([7, 7], 13)])
def test_centers_are_shared_by_rows_and_never_exceed_a_cells_rows(counts, k):
    alloc = _twolevel.allocate(np.array(counts), k)
    assert alloc.sum() == k and (alloc <= np.array(counts)).all() and (alloc >= 0).all()


def test_the_two_level_route_states_its_labels_and_exact_inertia(two_level_from_64, tmp_path):
    """Labels are the nearest of each row's candidates: almost always the nearest center, never
    nearer than it; inertia_ is their exact sum; the plan survives a save."""
    import vantorix

    x = near_tie_data(n_centers=120, per=40)
    model = KMeans(120, random_state=2).fit(x)
    assert model.plan_.route == "two-level"
    centers = model.cluster_centers_
    x64 = x.astype(np.float64)
    own = ((x64 - centers[model.labels_]) ** 2).sum(1)
    assert model.inertia_ == pytest.approx(own.sum(), rel=1e-5)
    _, nearest, _ = brute_force(x, centers)
    assert (own >= nearest * (1 - 1e-5) - 1e-6).all()
    assert np.mean(model.labels_ != model.predict(x)) < 0.02
    assert model.n_iter_ == len(model.inertia_history_) <= _plan.TWO_LEVEL_PASSES
    model.save(tmp_path / "m.npz")
    loaded = vantorix.load(tmp_path / "m.npz")
    assert str(loaded.plan_) == str(model.plan_)
    np.testing.assert_array_equal(loaded.labels_, model.labels_)


def test_the_two_level_route_is_the_same_model_at_one_and_two_threads(run_python):
    code = (
        "import hashlib, numpy as np, vantorix\n"
        "from vantorix import _plan\n"
        "_plan.TWO_LEVEL_MIN_CLUSTERS = 64\n"
        "rng = np.random.default_rng(4)\n"
        "x = (rng.normal(0, 3, (150, 24))[rng.integers(0, 150, 6000)] + rng.normal(0, 1, (6000, 24))).astype(np.float32)\n"
        "m = vantorix.KMeans(150, random_state=5).fit(x)\n"
        "assert m.plan_.route == 'two-level'\n"
        "h = hashlib.sha256()\n"
        "for a in (m.cluster_centers_, m.labels_, m.inertia_history_): h.update(np.ascontiguousarray(a).tobytes())\n"
        "print(h.hexdigest(), m.n_iter_)\n"
    )
    one, two = (run_python(code, VANTORIX_NUM_THREADS=t, OPENBLAS_NUM_THREADS=t) for t in ("1", "2"))
    assert one == two


# 128 blobs are spread wider: with k-means++ sampling by squared distance, the rows of 127 covered
# blobs must weigh less than one uncovered blob, or any start of that family may miss it.
@pytest.mark.parametrize("blobs, per, spread", [(50, 60, 10.0), (128, 40, 30.0)])
@pytest.mark.parametrize("seed", range(5))
def test_the_default_finds_separated_clusters(blobs, per, spread, seed):
    """Well separated blobs in 128-d: the default fit, whichever route its plan takes, ends on the
    true partition's inertia."""
    rng = np.random.default_rng(seed)
    means = rng.normal(0, spread, (blobs, 128))
    truth = np.repeat(np.arange(blobs), per)
    x = (means[truth] + rng.normal(0, 1, (blobs * per, 128))).astype(np.float32)
    x64 = x.astype(np.float64)
    true_inertia = sum(((x64[truth == j] - x64[truth == j].mean(0)) ** 2).sum() for j in range(blobs))
    model = KMeans(blobs, random_state=seed).fit(x)
    assert model.plan_.route == ("exact" if blobs < _plan.COMPRESSED_MIN_CLUSTERS else "compressed")
    assert model.inertia_ <= true_inertia * (1 + 1e-5)


def test_verbose_prints_the_plan(capsys):
    x = near_tie_data()
    KMeans(80, random_state=0, verbose=True).fit(x)
    err = capsys.readouterr().err
    assert "plan: compressed (k = 80 >= 64" in err

"""KMeans's plan: which route a fit takes, and what every route promises whatever engine runs it:
exact labels, exact inertia, the same model at any thread count, and the true partition of
separated clusters."""

import numpy as np
import pytest

from vantorix import KMeans, _plan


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
    ],
)
def test_the_plan_picks_a_route_by_shape_and_options(shape, kwargs, route, reason):
    options = dict(init="auto", weighted=False, spherical=False, max_iter=300)
    options.update(kwargs)
    plan = _plan.plan_kmeans(*shape, **options)
    assert (plan.route, reason in plan.reason) == (route, True), str(plan)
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

"""Which engine serves a ``KMeans`` fit, and why: one decision from the shape, the options and the
number of clusters, printed by ``verbose`` and kept on the fitted model as ``plan_``.

Three routes:

- ``"exact"``: every pass is an exact Lloyd pass over all rows (the native dense fit), from the
  start ``init`` names. Small k, weighted or spherical fits, explicit starts, and every ``init``
  other than ``"auto"``.
- ``"compressed"`` (``init="auto"`` where k is large enough for it to pay): a greedy k-means++
  start on a sample of rows, then passes whose candidates are ranked by 4-bit codes and measured
  exactly (the hybrid engine), then exact Lloyd passes over all rows. The last pass is exact, so
  ``labels_`` are the exact nearest centers and ``inertia_`` their exact sum, as on the exact route.
"""

from __future__ import annotations

from dataclasses import dataclass

ROUTES = ("exact", "compressed", "two-level")

# The compressed route pays once a pass compares each row with enough centers that ranking them by
# codes (a few byte lookups per center) saves more than training and encoding cost; below this k
# an exact pass is already cheap.
COMPRESSED_MIN_CLUSTERS = 64
# ... and once there are enough rows per center for a sample start to stand for the data.
COMPRESSED_MIN_ROWS_PER_CLUSTER = 16
# The greedy start reads this many rows per center (at least START_MIN_ROWS, at most all): the
# start's cost grows with rows x centers, and below about 16 rows per center the sample stops
# standing for the data (the fit then settles percents higher).
START_ROWS_PER_CLUSTER = 16
START_MIN_ROWS = 8192
# Candidates per step of that start, where plain greedy k-means++ draws 2 + ln k: at equal cost,
# a larger sample with 4 trials started better than a smaller one with 7 or 8, and 3 trials lost
# clearly to 4.
START_TRIALS = 4
# From this many clusters on, the two-level route: an exact or coded pass then compares every row
# with thousands of centers, and the greedy start alone grows with rows x centers.
TWO_LEVEL_MIN_CLUSTERS = 4096
# Groups a row probes in each two-level pass.
TWO_LEVEL_PROBES = 8
# Rows per cluster of the sample the fine centers start on.
TWO_LEVEL_SAMPLE_PER_CLUSTER = 32
# Lloyd passes of each cell's fine fit, and passes over all rows after them.
TWO_LEVEL_FINE_PASSES = 4
TWO_LEVEL_PASSES = 10
# Hybrid passes: at most this many, ending early once the mean distance stops falling.
HYBRID_PASSES = 20
# Candidates per row measured exactly in the hybrid passes.
HYBRID_CANDIDATES = 4
# Exact Lloyd passes over all rows after the hybrid passes (the last assignment is exact too).
EXACT_PASSES = 2


@dataclass(frozen=True)
class Plan:
    """The engine a fit runs and why; for the compressed route also its sizes."""

    route: str
    reason: str
    start_rows: int = 0
    start_trials: int = 0
    hybrid_passes: int = 0
    candidates: int = 0
    exact_passes: int = 0
    groups: int = 0
    probes: int = 0
    passes: int = 0

    def __str__(self) -> str:
        if self.route == "two-level":
            return (
                f"plan: {self.route} ({self.reason}): {self.groups} coarse cells, fine centers fitted "
                f"within each on {self.start_rows} rows, then up to {self.passes} passes in which a row "
                f"measures the centers of its {self.probes} nearest cells (labels_ from those candidates)"
            )
        if self.route != "compressed":
            return f"plan: {self.route} ({self.reason})"
        return (
            f"plan: {self.route} ({self.reason}): greedy k-means++ start on {self.start_rows} rows "
            f"({self.start_trials} candidates per step), "
            f"up to {self.hybrid_passes} passes ranking {self.candidates} candidates by 4-bit codes, "
            f"then up to {self.exact_passes} exact passes"
        )


def plan_kmeans(
    n_rows: int, n_features: int, n_clusters: int, *, init: object, weighted: bool, spherical: bool, max_iter: int
) -> Plan:
    """The route of one KMeans fit."""
    if not (isinstance(init, str) and init == "auto"):
        return Plan("exact", f"init={init!r} asks for its own start" if isinstance(init, str) else "starting centers given")
    if weighted:
        return Plan("exact", "sample_weight given: the compressed passes take no weights")
    if spherical:
        return Plan("exact", "spherical geometry")
    if n_clusters < COMPRESSED_MIN_CLUSTERS:
        return Plan("exact", f"k = {n_clusters} < {COMPRESSED_MIN_CLUSTERS}: an exact pass is already cheap")
    if n_rows < COMPRESSED_MIN_ROWS_PER_CLUSTER * n_clusters:
        return Plan("exact", f"{n_rows} rows < {COMPRESSED_MIN_ROWS_PER_CLUSTER} per cluster")
    if n_features < 8:
        return Plan("exact", f"{n_features} features: too few to compress")
    if max_iter < 2:
        return Plan("exact", f"max_iter = {max_iter}: no room for passes of two kinds")
    if n_clusters >= TWO_LEVEL_MIN_CLUSTERS:
        from ._twolevel import group_count

        return Plan(
            "two-level",
            f"k = {n_clusters} >= {TWO_LEVEL_MIN_CLUSTERS}",
            start_rows=min(n_rows, TWO_LEVEL_SAMPLE_PER_CLUSTER * n_clusters),
            start_trials=START_TRIALS,
            exact_passes=0,
            groups=group_count(n_clusters, TWO_LEVEL_PROBES),
            probes=TWO_LEVEL_PROBES,
            passes=min(TWO_LEVEL_PASSES, max_iter),
        )
    start_rows = min(n_rows, max(START_MIN_ROWS, START_ROWS_PER_CLUSTER * n_clusters))
    exact = min(EXACT_PASSES, max_iter - 1)
    hybrid = min(HYBRID_PASSES, max_iter - exact)
    return Plan(
        "compressed",
        f"k = {n_clusters} >= {COMPRESSED_MIN_CLUSTERS} with {n_rows // n_clusters} rows per cluster",
        start_rows=start_rows,
        start_trials=START_TRIALS,
        hybrid_passes=hybrid,
        candidates=HYBRID_CANDIDATES,
        exact_passes=exact,
    )

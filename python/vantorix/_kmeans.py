"""Dense k-means with scikit-learn's conventions over ``_NativeDenseKMeans``."""

from __future__ import annotations

import sys
import warnings
from types import SimpleNamespace
from typing import Any, Dict, Optional, Tuple

import numpy as np

from . import _persist, _plan, _progress
from ._base import (
    VantorixEstimator,
    assigned_distance_sum,
    center_distances,
    check_finite_result,
    check_finite_state,
    common_state,
    load_common_state,
    overflow_reason,
    record_fit,
    resolve_seed,
    serialised,
)
from ._compat import ClusterMixin, TransformerMixin
from ._twolevel import fit_two_level
from ._validation import (
    as_matrix,
    as_sample_weight,
    check_features,
    check_fitted,
    check_int,
    check_params,
    check_real,
    labels_dtype,
    PARAM_RULES,
)
from ._vantorix import _NativeDenseKMeans, _NativePQKMeans


def check_enough_rows(n_samples: int, n_clusters: Any) -> None:
    if isinstance(n_clusters, (int, np.integer)) and 0 < n_clusters and n_samples < n_clusters:
        raise ValueError(f"n_samples={n_samples} should be >= n_clusters={n_clusters}.")


# Public init names that differ from the native ones: scikit-learn's "k-means++" is the greedy
# variant (several candidates per step, the best kept); "auto" is that start too wherever the plan
# keeps every pass exact.
_INIT_NAMES = {"k-means++": "greedy_kmeans++", "auto": "greedy_kmeans++"}
_INIT_HELP = (
    "'auto' (the default), 'k-means++' (greedy), 'random', 'farthest_first', 'kmeans++' (one "
    "candidate per step) or an array of shape (n_clusters, n_features)"
)


def _check_n_init(name: str, value: Any) -> None:
    if isinstance(value, str):
        if value != "auto":
            raise ValueError(f"{name} must be 'auto' or an int >= 1, got {value!r}")
    else:
        check_int(name, value, 1)


@_persist.register
class KMeans(ClusterMixin, TransformerMixin, VantorixEstimator):
    """k-means over float32 rows, Euclidean or spherical.

    Parameters
    ----------
    n_clusters : number of clusters.
    init : "auto" (default: the fastest route the plan finds for the shape; for k >= 64 with
        enough rows, a greedy k-means++ start on a sample of rows and passes ranked by 4-bit codes
        before exact passes, else as "k-means++"), "k-means++" (greedy k-means++ as in
        scikit-learn, 2 + ln(k) candidates per step and the best kept, then exact passes),
        "random", "farthest_first", "kmeans++" (the native k-means++, one candidate per step),
        or an array (n_clusters, n_features) of starting centers.
    n_init : number of starts, the fit with the lowest inertia kept; "auto" is 10 for
        init="random" and 1 otherwise (scikit-learn's rule). An array init runs once.
    max_iter : maximum number of Lloyd iterations of each start.
    tol : stop once an update moves the centers by at most tol x (mean column variance of X),
        in summed squared distance (scikit-learn's rule; with sample_weight the variance is
        weighted, so weights equal repeated rows); 0 stops only when nothing moves.
    verbose : print the plan (which engine runs, and why) and show a progress bar per fit.
    random_state : None (a fresh seed per fit), an int, or a numpy generator.
    early_stopping : also stop once the mean distance improved by at most 0.01 % twice in a row.
    spherical : unit-norm centers and the distance 1 - x.c (give unit-norm rows).

    Attributes
    ----------
    cluster_centers_ (k, d) float32, labels_ (n,) int32, inertia_ (sum of the rows' distances to
    their centers, weighted when fitted with sample_weight), inertia_history_ (mean distance of
    each iteration), n_iter_, n_features_in_, feature_names_in_ (DataFrame input with string
    column names), plan_ (the route the fit took and why; see vantorix._plan).
    """

    _native: _NativeDenseKMeans
    labels_: np.ndarray
    cluster_centers_: np.ndarray
    inertia_history_: np.ndarray
    inertia_: float
    n_iter_: int

    _param_rules = {**PARAM_RULES, "n_init": _check_n_init, "tol": check_real}

    def __init__(
        self,
        n_clusters: int = 8,
        *,
        init: Any = "auto",
        n_init: Any = "auto",
        max_iter: int = 300,
        tol: float = 1e-4,
        verbose: bool = False,
        random_state: Any = None,
        early_stopping: bool = False,
        spherical: bool = False,
    ) -> None:
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.verbose = verbose
        self.random_state = random_state
        self.early_stopping = early_stopping
        self.spherical = spherical

    def _init_name(self) -> str:
        if isinstance(self.init, str):
            return _INIT_NAMES.get(self.init, self.init)
        return "kmeans++"  # unused: an array init replaces the initialisation

    def _new_native(self, seed: int = 0) -> _NativeDenseKMeans:
        check_params(self)
        try:
            return _NativeDenseKMeans(
                int(self.n_clusters),
                iterations=int(self.max_iter),
                seed=seed,
                init=self._init_name(),
                early_stopping=bool(self.early_stopping),
                spherical=bool(self.spherical),
            )
        except ValueError as exc:
            if "init" in str(exc):
                raise ValueError(f"init must be {_INIT_HELP}, got {self.init!r}") from None
            raise

    def _starts(self, n_features: int) -> Tuple[Optional[np.ndarray], int]:
        """(starting centers or None, number of starts) from init and n_init."""
        centers = None
        if isinstance(self.init, str):
            pass
        elif hasattr(self.init, "__array__") or isinstance(self.init, (list, tuple)):
            centers = as_matrix(self.init, "init")
            k = int(self.n_clusters)
            if centers.shape != (k, n_features):
                raise ValueError(
                    f"init: the array of starting centers must have shape (n_clusters, n_features) = "
                    f"({k}, {n_features}), got {centers.shape}"
                )
        else:
            raise TypeError(f"init must be {_INIT_HELP}, got {type(self.init).__name__}")
        if isinstance(self.n_init, str):  # "auto": the parameter rules refuse any other text
            runs = 10 if isinstance(self.init, str) and self.init == "random" else 1
        else:
            runs = int(self.n_init)
        if centers is not None and runs != 1:
            warnings.warn(
                f"Explicit initial center position passed: performing only one init in KMeans instead of n_init={runs}.",
                RuntimeWarning,
                stacklevel=3,
            )
            runs = 1
        return centers, runs

    @serialised
    def fit(self, X: Any, y: Any = None, sample_weight: Any = None) -> "KMeans":
        """Clusters the rows of ``X``; returns self.

        ``sample_weight`` (one finite, non-negative weight per row, not all zero) weights the
        seeding, the center means and the inertia; rows of weight zero take no part.
        """
        self._check_params()
        x = as_matrix(X)
        self._new_native()  # the native model checks the init name before the data is read
        tol = float(self.tol)
        check_enough_rows(x.shape[0], self.n_clusters)
        centers, runs = self._starts(x.shape[1])
        weights = as_sample_weight(sample_weight, x.shape[0], int(self.n_clusters))
        base = resolve_seed(self.random_state)
        plan = _plan.plan_kmeans(
            x.shape[0],
            x.shape[1],
            int(self.n_clusters),
            init=self.init if centers is None else None,
            weighted=weights is not None,
            spherical=bool(self.spherical),
            max_iter=int(self.max_iter),
        )
        if self.verbose:
            print(str(plan), file=sys.stderr, flush=True)
        if plan.route == "two-level":
            centers, labels, history = fit_two_level(
                x, int(self.n_clusters), probes=plan.probes, sample_rows=plan.start_rows, trials=plan.start_trials,
                fine_passes=_plan.TWO_LEVEL_FINE_PASSES, passes=plan.passes, seed=base, verbose=self.verbose,
            )
            check_finite_result("X", centers, np.asarray(history))
            check_features(self, X, x, reset=True)
            native = self._new_native()
            native.restore_cluster_centers(centers)
            self._native = native
            self.cluster_centers_ = native.cluster_centers
            self.plan_ = plan
            record_fit(self, SimpleNamespace(labels=labels, inertia_history=np.asarray(history)))
            return self
        if plan.route == "compressed":
            native, earlier = self._fit_compressed(x, plan, base, tol)
            check_features(self, X, x, reset=True)
            self._native = native
            self.cluster_centers_ = native.cluster_centers
            self.plan_ = plan
            record_fit(self, native, None, earlier)
            return self
        best = None
        # every native model is new, and attributes are set only after a fit succeeded: an error
        # or Ctrl-C during the fit leaves this estimator as it was
        for run in range(runs):
            native = self._new_native((base + run) % 2**64)
            desc = type(self).__name__ if runs == 1 else f"{type(self).__name__} start {run + 1}/{runs}"
            with _progress.fit_progress(desc, self.max_iter, self.verbose) as progress:
                try:
                    _progress.run(progress, native.fit_with, x, sample_weight=weights, init_centers=centers, tol=tol)
                except ValueError as exc:
                    raise overflow_reason(x, exc) from None
            check_finite_result("X", native.cluster_centers, native.inertia_history)
            if best is None or native.inertia_history[-1] < best.inertia_history[-1]:
                best = native
        assert best is not None
        check_features(self, X, x, reset=True)
        self._native = best
        self.cluster_centers_ = best.cluster_centers
        self.plan_ = plan
        record_fit(self, best, None if weights is None else float(weights.sum(dtype=np.float64)))
        return self

    def _fit_compressed(self, x: np.ndarray, plan: "_plan.Plan", seed: int, tol: float) -> Tuple[Any, np.ndarray]:
        """The compressed route: (the native dense model of the closing exact passes, the mean
        distances of the hybrid passes before them)."""
        from ._pqkmeans import default_quantizer, train_hybrid_quantizer

        n, d = x.shape
        k = int(self.n_clusters)
        rng = np.random.default_rng(seed)
        # the start: greedy k-means++ and one Lloyd pass on a sample of the rows
        sample = x if plan.start_rows >= n else x[np.sort(rng.choice(n, plan.start_rows, replace=False))]
        start = _NativeDenseKMeans(k, iterations=1, seed=seed, init="greedy_kmeans++")
        with _progress.fit_progress(f"{type(self).__name__} start", 1, self.verbose) as progress:
            _progress.run(progress, start.fit_with, sample, greedy_trials=plan.start_trials)
        # the hybrid passes: candidates ranked by 4-bit codes, measured on the rows
        quantizer = train_hybrid_quantizer(default_quantizer(d, seed, "hybrid"), x, seed)
        codes = quantizer.encode(x)
        hybrid = _NativePQKMeans(
            quantizer.codewords_, k, iterations=plan.hybrid_passes, seed=seed, rotation=quantizer.rotation_,
            init="kmeans++", early_stopping=True,
        )
        with _progress.fit_progress(f"{type(self).__name__} coded passes", plan.hybrid_passes, self.verbose) as progress:
            _progress.run(
                progress, hybrid.fit_hybrid_with, codes, x, plan.candidates, fastscan=True,
                init_centers=start.cluster_centers,
            )
        del codes
        # the closing exact passes over all rows
        native = _NativeDenseKMeans(k, iterations=plan.exact_passes, seed=seed)
        with _progress.fit_progress(f"{type(self).__name__} exact passes", plan.exact_passes, self.verbose) as progress:
            try:
                _progress.run(progress, native.fit_with, x, init_centers=hybrid.dense_cluster_centers, tol=tol)
            except ValueError as exc:
                raise overflow_reason(x, exc) from None
        check_finite_result("X", native.cluster_centers, native.inertia_history)
        return native, hybrid.inertia_history

    def _checked(self, X: Any) -> np.ndarray:
        check_fitted(self, "cluster_centers_")
        x = as_matrix(X)
        check_features(self, X, x, reset=False)
        return x

    @serialised
    def predict(self, X: Any) -> np.ndarray:
        """Index of the nearest center of each row."""
        x = self._checked(X)
        return self._native.predict(x).astype(labels_dtype(self.n_clusters))

    @serialised
    def fit_predict(self, X: Any, y: Any = None, sample_weight: Any = None) -> np.ndarray:
        return self.fit(X, sample_weight=sample_weight).labels_

    @serialised
    def transform(self, X: Any) -> np.ndarray:
        """Distance of each row to every center (Euclidean, or 1 - x.c when spherical)."""
        x = self._checked(X)
        return center_distances(x, self.cluster_centers_, bool(self.spherical))

    @serialised
    def fit_transform(self, X: Any, y: Any = None, sample_weight: Any = None) -> np.ndarray:
        return self.fit(X, sample_weight=sample_weight).transform(X)

    @serialised
    def score(self, X: Any, y: Any = None) -> float:
        """Minus the summed distance of the rows to their nearest centers (higher is better)."""
        x = self._checked(X)
        labels = self._native.predict(x)
        return -assigned_distance_sum(x, self.cluster_centers_, labels, bool(self.spherical))

    def _n_features_out(self) -> int:
        return int(self.cluster_centers_.shape[0])

    # --- saved state ---------------------------------------------------------------------------

    def _state(self) -> Dict[str, Any]:
        if not hasattr(self, "cluster_centers_"):
            return {}
        state = {"cluster_centers_": self.cluster_centers_, **common_state(self, clustering=True)}
        plan = getattr(self, "plan_", None)
        if plan is not None:
            state["plan_text"] = np.array([plan.route, plan.reason], dtype=str)
            state["plan_sizes"] = np.array(
                [plan.start_rows, plan.start_trials, plan.hybrid_passes, plan.candidates, plan.exact_passes,
                 plan.groups, plan.probes, plan.passes],
                dtype=np.int64,
            )
        return state

    def _load_state(self, reader: _persist.StateReader) -> None:
        centers = reader.array("cluster_centers_", [np.float32], (self.n_clusters, None))
        check_finite_state("cluster_centers_", centers)
        native = self._new_native()
        # spherical models keep unit-norm centers; a saved fit's are reinstalled bit for bit, since
        # normalising them again can move their last bits and the labels of near ties with them
        if self.spherical and not np.allclose(native.normalize_rows(centers), centers, rtol=1e-5, atol=1e-6):
            raise _persist.ModelFileError("cluster_centers_ are not unit-norm in a spherical model")
        native.restore_cluster_centers(centers)
        load_common_state(self, reader, centers.shape[1], centers.shape[0])
        # the route of the fit (files written before routes were planned have none)
        text = reader.optional("plan_text", ["U"], (2,))
        sizes = reader.optional("plan_sizes", [np.int64], (8,))
        if (text is None) != (sizes is None) or (sizes is not None and (sizes < 0).any()):
            raise _persist.ModelFileError("plan_text and plan_sizes must be saved together, with sizes >= 0")
        if text is not None and sizes is not None:
            if text[0] not in _plan.ROUTES:
                raise _persist.ModelFileError(f"plan_text names an unknown route {str(text[0])!r}")
            self.plan_ = _plan.Plan(str(text[0]), str(text[1]), *(int(v) for v in sizes))
        elif hasattr(self, "plan_"):
            del self.plan_
        self._native = native
        self.cluster_centers_ = centers

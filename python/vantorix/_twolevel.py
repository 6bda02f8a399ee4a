"""The two-level route of ``KMeans`` for many clusters: no pass measures every row against every
center.

1. Coarse cells: a k-means fit of about sqrt(probes x k) coarse centers on a sample of rows.
2. Fine start: a sample of rows is split among the coarse cells; each cell gets a share of the k
   centers in proportion to its rows and fits them on its own rows (greedy k-means++ and a few
   Lloyd passes). Each fine center belongs to the cell it was born in: its group.
3. Passes over all rows: each group's center is the mean of the rows its fine centers hold. A row
   measures the fine centers of the ``probes`` groups whose centers are nearest to it and takes
   the nearest of them; each fine center then moves to the mean of its rows (a center left
   without rows stays where it is). Probing a fixed neighbourhood of the row's nearest group
   instead was cheaper but settled percents higher on sentence embeddings.

A pass costs about (groups + probes x k / groups) distances per row instead of k. Labels are the
nearest of the row's candidates, not always the nearest of all k centers: ``inertia_`` is the exact
sum of the squared distances to the labels given (so at least the exact inertia of the centers),
and ``predict`` measures every center.
"""

from __future__ import annotations

import math
from typing import Any, List, Tuple

import numpy as np

from . import _progress
from ._base import _blocks
from ._vantorix import _NativeDenseKMeans

COARSE_PASSES = 6


def group_count(k: int, probes: int) -> int:
    """Groups that balance a pass's two costs: ranking every group and measuring the probed
    groups' fine centers (groups + probes x k / groups distances per row)."""
    return max(2, min(k // 2, int(round(math.sqrt(probes * k)))))


def allocate(counts: np.ndarray, k: int) -> np.ndarray:
    """k centers shared among cells in proportion to their rows (largest remainders), never more
    centers than rows in a cell; the counts must sum to at least k."""
    counts = counts.astype(np.int64)
    total = int(counts.sum())
    if total < k:
        raise ValueError(f"{total} rows cannot hold {k} centers")
    share = counts * k / total
    alloc = np.minimum(np.floor(share).astype(np.int64), counts)
    left = k - int(alloc.sum())
    while left > 0:
        room = alloc < counts
        order = np.lexsort((np.arange(len(counts)), -(share - alloc)))  # largest remainder, lowest cell on ties
        order = order[room[order]][:left]
        alloc[order] += 1
        left -= len(order)
    return np.asarray(alloc, dtype=np.int64)


def start_centers(
    x: np.ndarray, k: int, groups: int, sample_rows: int, fine_passes: int, seed: int, verbose: Any, trials: int = 4
) -> Tuple[np.ndarray, np.ndarray]:
    """Steps 1 and 2: the k fine centers (float32, grouped: group g's centers are consecutive) and
    each one's group (0, 1, ... with no group left empty)."""
    n, d = x.shape
    rng = np.random.default_rng(seed)
    # the sample stays row numbers: each cell copies only its own rows
    sample = np.arange(n) if sample_rows >= n else np.sort(rng.choice(n, sample_rows, replace=False))
    coarse_rows = x[sample if len(sample) <= 64 * groups else np.sort(rng.choice(sample, 64 * groups, replace=False))]
    # the cells only steer the start and the first probes: a plain k-means++ start will do
    coarse = _NativeDenseKMeans(groups, iterations=COARSE_PASSES, seed=seed, init="kmeans++")
    with _progress.fit_progress("KMeans coarse cells", COARSE_PASSES, verbose) as progress:
        _progress.run(progress, coarse.fit, coarse_rows)
    del coarse_rows
    step = _blocks(len(sample), x.shape[1]).step
    cell = np.concatenate([coarse.predict(x[sample[s : s + step]]) for s in range(0, len(sample), step)])
    alloc = allocate(np.bincount(cell, minlength=groups), k)
    order = np.argsort(cell, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(np.bincount(cell, minlength=groups))])
    centers = np.empty((k, d), dtype=np.float32)
    owner = np.empty(k, dtype=np.int64)
    at = group = 0
    with _progress.fit_progress("KMeans fine cells", groups, verbose) as progress:
        for g in range(groups):
            kc = int(alloc[g])
            if kc:
                rows = x[sample[order[bounds[g] : bounds[g + 1]]]]
                if kc == len(rows):
                    centers[at : at + kc] = rows
                else:
                    fine = _NativeDenseKMeans(kc, iterations=fine_passes, seed=(seed + g) % 2**64, init="greedy_kmeans++")
                    fine.fit_with(rows, greedy_trials=trials)
                    centers[at : at + kc] = fine.cluster_centers
                owner[at : at + kc] = group  # cells given no center form no group
                group += 1
                at += kc
            if progress is not None:
                progress.update("fine cells", g, 0.0)
    return centers, owner


class Passes:
    """Step 3 over all rows of x from the given grouped centers."""

    def __init__(self, x: np.ndarray, centers: np.ndarray, owner: np.ndarray, probes: int) -> None:
        self.x = x
        self.centers = np.array(centers, dtype=np.float32)
        self.groups = int(owner.max()) + 1
        # group g: centers first[g]:first[g+1] (never empty)
        self.first = np.searchsorted(owner, np.arange(self.groups + 1)).astype(np.uint64)
        self.probes = min(probes, self.groups)
        self.labels = np.zeros(x.shape[0], dtype=np.uint32)
        sizes = np.diff(self.first).astype(np.int64)
        self.group_centers = (self._by_group(self.centers.astype(np.float64)) / sizes[:, None]).astype(np.float32)

    def _by_group(self, values: np.ndarray) -> np.ndarray:
        """values (one per fine center) summed over each group's centers."""
        return np.add.reduceat(values, self.first[:-1].astype(np.int64), axis=0)

    def assign(self) -> float:
        """Labels from the probed groups (native: every group center, then the fine centers of the
        row's nearest groups); returns the mean squared distance to them."""
        found = _NativeDenseKMeans.assign_grouped(self.x, self.centers, self.first, self.group_centers, self.probes)
        self.labels = found["labels"]
        return float(found["distance_sum"]) / int(self.x.shape[0])

    def distance_sum(self) -> float:
        """Exact float64 sum of the squared distances of the rows to their labels' centers."""
        total = 0.0
        step = _blocks(self.x.shape[0], self.x.shape[1]).step
        for s in range(0, self.x.shape[0], step):
            diff = self.x[s : s + step] - self.centers[self.labels[s : s + step]]
            total += float(np.einsum("ij,ij->", diff, diff, dtype=np.float64))
        return total

    def update(self) -> None:
        """Each fine center to the mean of its rows (float64 sums in row order); centers without
        rows stay; each group's center to the mean of its fine centers' rows."""
        summed = _NativeDenseKMeans.sums_by_label(self.x, self.labels, len(self.centers))
        sums, counts = summed["sums"], summed["counts"].astype(np.int64)
        held = counts > 0
        self.centers[held] = (sums[held] / counts[held, None]).astype(np.float32)
        totals = self._by_group(counts)
        rows = totals > 0
        self.group_centers[rows] = (self._by_group(sums)[rows] / totals[rows, None]).astype(np.float32)


def fit_two_level(
    x: np.ndarray, k: int, *, probes: int, sample_rows: int, trials: int, fine_passes: int, passes: int, seed: int,
    verbose: Any, tol: float = 5e-3,
) -> Tuple[np.ndarray, np.ndarray, List[float]]:
    """The whole route: (centers, labels, mean squared distance of every pass). Passes stop early
    once the mean distance improves by less than ``tol`` relative to the pass before."""
    groups = group_count(k, probes)
    centers, owner = start_centers(x, k, groups, sample_rows, fine_passes, seed, verbose, trials)
    run = Passes(x, centers, owner, probes)
    history: List[float] = []
    with _progress.fit_progress("KMeans two-level passes", passes, verbose) as progress:
        for t in range(passes):
            history.append(run.assign())
            if progress is not None:
                progress.update("two-level", t, history[-1])
            if t + 1 == passes or (t > 0 and history[-2] - history[-1] <= tol * history[-2]):
                break
            run.update()
    return run.centers, run.labels, history

"""Each library as a user calls it, and like for like: `vantorix.KMeans` with its defaults against FAISS,
SuperKMeans and scikit-learn, on the shared data.

Runs per job:
- FAISS `faiss.Kmeans` with its defaults, and with 20 passes over all rows;
- SuperKMeans with its defaults, and with 20 passes over all rows without early stopping;
- scikit-learn's `KMeans` with its defaults (skipped above SKLEARN_MAX_WORK rows x k x d: it takes
  minutes there, and it is never the fastest run);
- `vantorix.KMeans(k)` with its defaults (the plan's route), with `init="k-means++"` (every pass exact),
  and `PQKMeans(k, mode="hybrid")` with its defaults from raw vectors.

Every result is scored the same way: the exact mean squared distance of every row to its nearest
returned center (float64). "vs best" divides by the lowest of the job; the summary compares
`vantorix.KMeans` with the fastest peer run within 1% of the best inertia.

Run: PYTHONPATH=python python3 bench/kmeans_defaults.py   (optional filters: data names, k=256, ...)
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import THREADS, have, load, pin_threads, ratio, timed, write_report  # noqa: E402

pin_threads()

import numpy as np  # noqa: E402

import vantorix  # noqa: E402

try:
    import faiss  # noqa: E402
except ImportError:
    faiss = None
try:
    import superkmeans  # noqa: E402
except ImportError:
    superkmeans = None
try:
    import sklearn.cluster  # noqa: E402
except ImportError:
    sklearn = None

# (file, label, normalise, row limit, values of k)
JOBS = [
    ("minilm384_debian_descriptions", "MiniLM sentences", True, None, [256, 1024]),
    ("photosift_learn25k", "SIFT-like", False, None, [256]),
    ("fashion_mnist_test10k", "Fashion-MNIST", False, None, [256]),
    ("glove100_50k", "GloVe words", False, 20000, [256]),
]
REPEATS = 3
QUALITY = 1.01
SKLEARN_MAX_WORK = 1.2e10


def mean_sq_distance(x: np.ndarray, centers: np.ndarray) -> float:
    """Exact mean squared distance of the rows to their nearest center, in float64."""
    c = np.asarray(centers, dtype=np.float64)
    cn = (c**2).sum(1)
    total = 0.0
    for i in range(0, len(x), 4096):
        b = x[i:i + 4096].astype(np.float64)
        d = (b**2).sum(1)[:, None] - 2 * b @ c.T + cn[None, :]
        total += np.maximum(d.min(1), 0).sum()
    return total / len(x)


def runs_for(x: np.ndarray, k: int) -> list[tuple[str, bool, object]]:
    """(name, is a peer, fit returning centers) for one job."""
    n, d = x.shape
    runs: list[tuple[str, bool, object]] = []
    if faiss is not None:
        def faiss_fit(niter=None):
            kw = {} if niter is None else dict(niter=niter, max_points_per_centroid=1 << 30)
            km = faiss.Kmeans(d, k, seed=1234, **kw)
            km.train(x)
            return km.centroids
        runs += [("FAISS defaults", True, faiss_fit), ("FAISS 20 passes", True, lambda: faiss_fit(20))]
    if superkmeans is not None:
        def skm_fit(**kw):
            return superkmeans.SuperKMeans(k, d, n_threads=THREADS, **kw).train(x)
        runs += [("SuperKMeans defaults", True, skm_fit),
                 ("SuperKMeans 20 passes", True, lambda: skm_fit(iters=20, sampling_fraction=1.0,
                                                                 early_termination=False,
                                                                 max_points_per_cluster=1 << 30))]
    if sklearn is not None and n * k * d <= SKLEARN_MAX_WORK:
        runs.append(("scikit-learn defaults", True,
                     lambda: sklearn.cluster.KMeans(k, random_state=0).fit(x).cluster_centers_))
    runs += [
        ("vantorix.KMeans defaults", False, lambda: vantorix.KMeans(k, random_state=0).fit(x).cluster_centers_),
        ("vantorix.KMeans init='k-means++'", False,
         lambda: vantorix.KMeans(k, random_state=0, init="k-means++").fit(x).cluster_centers_),
        ("vantorix.PQKMeans hybrid defaults", False,
         lambda: vantorix.PQKMeans(k, mode="hybrid", random_state=0).fit(x).cluster_centers_),
    ]
    return runs


def main() -> None:
    only = set(sys.argv[1:])
    if faiss is not None:
        faiss.omp_set_num_threads(THREADS)
    rows, summary = [], []
    for name, label, normalise, limit, ks in JOBS:
        if only and not any(o in (name, label) or o.startswith("k=") for o in only):
            continue
        if not have(name):
            continue
        x = load(name)[:limit]
        if normalise:
            x = np.ascontiguousarray(x / np.linalg.norm(x, axis=1, keepdims=True), dtype=np.float32)
        for k in ks:
            if any(o.startswith("k=") for o in only) and f"k={k}" not in only:
                continue
            results = []
            for run_name, peer, fit in runs_for(x, k):
                seconds, centers = timed(fit, 1 if run_name.startswith("scikit") else REPEATS)
                results.append((run_name, peer, seconds, mean_sq_distance(x, centers)))
                print(f"{label} k={k} {run_name}: {seconds:.3f} s, {results[-1][3]:.6g}", flush=True)
            best = min(r[3] for r in results)
            for run_name, peer, seconds, inertia in results:
                rows.append([label, x.shape[0], x.shape[1], k, run_name, seconds, inertia / best])
            qualified = [r for r in results if r[1] and r[3] <= QUALITY * best]
            ours = next(r for r in results if r[0] == "vantorix.KMeans defaults")
            if qualified:
                fastest = min(qualified, key=lambda r: r[2])
                summary.append([label, k, fastest[0], fastest[2], fastest[3] / best, ours[2], ours[3] / best,
                                ratio(ours[2], fastest[2]), "yes" if ours[3] <= fastest[3] else "no"])
    write_report(
        "kmeans_defaults",
        "k-means as users call it: defaults and like for like, exact mean squared distance",
        ["data", "n", "d", "k", "run", "seconds", "inertia / best"],
        rows,
        notes=(
            "Fastest peer run within 1% of the best inertia, against vantorix.KMeans with its defaults:\n\n"
            "| data | k | fastest peer within 1% | s | inertia / best | ours s | ours inertia / best | "
            "time ratio | inertia no higher |\n|---|---|---|---|---|---|---|---|---|\n"
            + "\n".join("| " + " | ".join(f"{v:.4g}" if isinstance(v, float) else str(v) for v in r) + " |"
                        for r in summary)
        ),
        partial=bool(only),
    )


if __name__ == "__main__":
    main()

"""Clustering compressed vectors: train a product quantizer on Fashion-MNIST, encode every image
into 16 bytes, cluster the codes with the symmetric and the asymmetric (ADC) fits, and compare
with dense k-means on the raw pixels: time, inertia on the raw vectors, and agreement of the
labels with the dense labels (adjusted Rand index).

Then the hybrid fit (codes preselect refine_exact_top_l centers per image, the raw pixels pick
among them) where it is meant to run, at k = 256 on the first 10,000 images: with few clusters
the exact comparison of every center is cheap and the preselection only adds work. It is compared
with dense k-means and, when installed, FAISS's k-means, each scored by the mean squared distance
of every image to its nearest returned center."""

import time

import numpy as np

import vantorix
from demo_data import fashion_mnist
from vantorix import _vantorix as vx

K = 10
ITERATIONS = 20
M = 16
K_HYBRID = 256
ROWS_HYBRID = 10_000  # the dense fits at k = 256 take seconds per 10,000 rows on two cores
TOP_L = 4
# What PQKMeans(mode="hybrid") picks for 784 columns: 56 blocks of 14 pixels, 16 codewords each
# (4-bit codes, ranked by the fast scan), trained for 10 passes on 1,024 rows.
M_4BIT = 56
ROWS_4BIT = 1024


def raw_inertia(raw: np.ndarray, labels: np.ndarray, k: int) -> float:
    """Mean squared distance of the raw rows to the mean of their cluster."""
    labels = labels.astype(np.int64)
    sums = np.zeros((k, raw.shape[1]))
    np.add.at(sums, labels, raw)
    means = sums / np.maximum(np.bincount(labels, minlength=k), 1)[:, None]
    return float(((raw - means[labels]) ** 2).sum() / len(raw))


def adjusted_rand_index(a: np.ndarray, b: np.ndarray) -> float:
    """Agreement of two labelings, 1.0 for identical partitions, about 0 for unrelated ones."""
    _, a = np.unique(a, return_inverse=True)
    _, b = np.unique(b, return_inverse=True)
    table = np.zeros((a.max() + 1, b.max() + 1), dtype=np.int64)
    np.add.at(table, (a, b), 1)

    def pairs(x):
        return (x * (x - 1) // 2).sum()

    index = pairs(table)
    row, col, total = pairs(table.sum(1)), pairs(table.sum(0)), pairs(np.array([len(a)]))
    expected = row * col / total
    return float((index - expected) / ((row + col) / 2 - expected))


def nearest_center_distance(raw: np.ndarray, centers: np.ndarray) -> float:
    """Mean squared distance of every row to its nearest center, in float64 (blocks of rows keep
    the float64 copies small)."""
    c = centers.astype(np.float64)
    c_norms = (c * c).sum(1)
    total = 0.0
    for start in range(0, len(raw), 4096):
        x = raw[start : start + 4096].astype(np.float64)
        d = (x * x).sum(1)[:, None] - 2 * (x @ c.T) + c_norms
        total += np.maximum(d.min(1), 0).sum()
    return total / len(raw)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main() -> None:
    pixels, classes = fashion_mnist("train")
    raw = pixels.astype(np.float32)
    n, d = raw.shape
    print(f"Fashion-MNIST: {n} images of {d} pixels, k = {K}, {ITERATIONS} passes each")

    sample = raw[np.random.default_rng(0).choice(n, 10000, replace=False)]
    pq = vx._NativeProductQuantizer(M, iterations=10)
    t_train, _ = timed(lambda: pq.fit(sample))
    t_encode, codes = timed(lambda: pq.encode(raw))
    print(f"quantizer: M = {M}, Ks = 256, trained in {t_train:.2f} s, {n} rows encoded in {t_encode:.2f} s "
          f"({d * 4} bytes -> {M} bytes per row)")

    rows = []
    sym = vx._NativePQKMeans(pq.codewords, K, iterations=ITERATIONS, rotation=pq.rotation)
    t, labels = timed(lambda: sym.fit_predict(codes))
    rows.append(("symmetric fit on codes", t, labels))
    adc = vx._NativePQKMeans(pq.codewords, K, iterations=ITERATIONS, rotation=pq.rotation)
    t, labels = timed(lambda: adc.fit_predict_adc(codes))
    rows.append(("ADC fit on codes", t, labels))
    dense = vx._NativeDenseKMeans(K, iterations=ITERATIONS)
    t, dense_labels = timed(lambda: dense.fit_predict(raw))
    rows.append(("dense k-means on pixels", t, dense_labels))

    print(f"\n{'method':<28}{'time s':>8}{'raw inertia':>14}{'ARI vs dense':>14}{'ARI vs classes':>16}")
    for name, seconds, labels in rows:
        print(f"{name:<28}{seconds:>8.3f}{raw_inertia(raw, labels, K):>14.1f}"
              f"{adjusted_rand_index(labels, dense_labels):>14.3f}{adjusted_rand_index(labels, classes):>16.3f}")
    # The ADC fit keeps dense centers in pixel space: predicting with them gives the same labels.
    assert (adc.predict_adc(codes) == adc.labels).all()
    hybrid_at_scale(raw[:ROWS_HYBRID], pq, t_train)


def hybrid_at_scale(raw: np.ndarray, pq: vx._NativeProductQuantizer, train_seconds: float) -> None:
    n, d = raw.shape
    k = K_HYBRID
    print(f"\n{n} images, k = {k}, {ITERATIONS} passes each; the hybrid fits compare the {TOP_L} best centers "
          "by code distance exactly.\n\"codes s\": training the quantizer and encoding the rows; \"time\": "
          "codes and fit against dense k-means.")
    rows = []  # name, codes s, fit s, centers
    try:
        import faiss
    except ImportError:
        print("FAISS is not installed (pip install faiss-cpu): no FAISS row.")
    else:
        km = faiss.Kmeans(d, k, niter=ITERATIONS, seed=0)
        t, _ = timed(lambda: km.train(raw))
        rows.append(("FAISS k-means (faiss.Kmeans)", None, t, km.centroids))
    dense = vx._NativeDenseKMeans(k, iterations=ITERATIONS)
    dense_seconds, _ = timed(lambda: dense.fit(raw))
    rows.append(("dense k-means on pixels", None, dense_seconds, dense.cluster_centers))

    pq4 = vantorix.ProductQuantizer(M_4BIT, codebook_size=16, max_iter=10, random_state=0)
    sample = raw[np.random.default_rng(0).choice(n, ROWS_4BIT, replace=False)]
    t_codes, codes4 = timed(lambda: pq4.fit(sample).transform(raw))
    hybrid = vantorix.PQKMeans(k, quantizer=pq4, mode="hybrid", max_iter=ITERATIONS, refine_exact_top_l=TOP_L,
                               random_state=0)
    t, _ = timed(lambda: hybrid.fit(raw, codes=codes4))
    rows.append((f"hybrid, M = {M_4BIT}, Ks = 16", t_codes, t, hybrid.cluster_centers_))
    # The dense centers assign new rows the same way: predicting the fitted rows gives the fit's labels.
    assert (hybrid.predict(raw, codes=codes4) == hybrid.labels_).all()

    native = vx._NativePQKMeans(pq.codewords, k, iterations=ITERATIONS, rotation=pq.rotation, init="kmeans++")
    t_encode, codes = timed(lambda: pq.encode(raw))
    t, _ = timed(lambda: native.fit_hybrid(codes, raw, TOP_L))
    rows.append((f"hybrid, M = {M}, Ks = 256 (as above)", train_seconds + t_encode, t, native.dense_cluster_centers))

    scores = [nearest_center_distance(raw, centers) for *_, centers in rows]
    base = scores[[name for name, *_ in rows].index("dense k-means on pixels")]
    print(f"\n{'method':<36}{'codes s':>9}{'fit s':>8}{'time':>8}{'mean sq. distance':>19}{'vs dense':>10}")
    for (name, codes_s, fit_s, _), score in zip(rows, scores):
        total = fit_s + (codes_s or 0.0)
        shown = "" if codes_s is None else f"{codes_s:.3f}"
        print(f"{name:<36}{shown:>9}{fit_s:>8.3f}{total / dense_seconds:>7.2f}x{score:>19.1f}{score / base:>10.4f}")


if __name__ == "__main__":
    main()

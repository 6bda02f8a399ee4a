// _NativeDenseKMeans: the Python face of DenseKMeans.
#include "dense/dense.hpp"
#include "dense/dense_grouped.hpp"
#include "dense/dense_update.hpp"
#include "kmeans/kmeans_common.hpp"
#include "python/boundary.hpp"
#include "python/classes.hpp"

namespace vantorix::py {

namespace {

// Default options whose fields supply the keyword defaults in kConstructor, so a constructor
// argument left out gets the value a default-constructed DenseKMeansOptions holds.
const DenseKMeansOptions kDefaults{};

// Builds the model from the constructor's parsed arguments; every name read here must match an
// entry in kConstructor's argument list, where only k has no default.
std::unique_ptr<DenseKMeans> make(const Args& a) {
  DenseKMeansOptions o;
  o.k = a.integer("k");
  o.iterations = a.integer("iterations");
  o.seed = a.integer("seed");
  o.verbose = a.flag("verbose");
  o.early_stopping = a.flag("early_stopping");
  o.spherical = a.flag("spherical");
  // The init name is checked before the model checks k and iterations.
  o.init = parse_init_method(a.text("init"));
  return std::make_unique<DenseKMeans>(o);
}

// Runs a fit over the float32 rows and returns None; centers, labels and inertia_history are then
// read back through the properties below.
PyObject* fit(DenseKMeans* m, const Args& a) {
  m->fit(a.f32_matrix("data"));
  Py_RETURN_NONE;
}

// sample_weight and init_centers may each be None and then stay empty in extras; tol and
// greedy_trials come from the method table with defaults -1.0 and 0, which the docstring reads as
// no tolerance stop and 2 + floor(ln k) candidates.
PyObject* fit_with(DenseKMeans* m, const Args& a) {
  DenseFitExtras extras;
  extras.sample_weight = a.f32_vector_or_none("sample_weight");
  extras.initial_centers = a.f32_matrix_or_none("init_centers");
  extras.tol = a.real("tol");
  extras.greedy_trials = a.integer("greedy_trials");
  m->fit(a.f32_matrix("data"), extras);
  Py_RETURN_NONE;
}

// The same fit as fit(), followed by a copy of the labels the model stored.
PyObject* fit_predict(DenseKMeans* m, const Args& a) {
  m->fit(a.f32_matrix("data"));
  return new_u32_labels(m->labels());
}

// Only reads the stored centers, which is why its table entry is Access::Shared.
PyObject* predict(DenseKMeans* m, const Args& a) { return new_u32_labels(m->predict(a.f32_matrix("data"))); }

// The result has one row per data row and one column per cluster, so n rows against k = 5 centers
// give an n x 5 float32 array.
PyObject* distances(DenseKMeans* m, const Args& a) {
  const Matrix<float> out = m->distances(a.f32_matrix("data"));
  return new_f32_matrix(out.data(), out.rows, out.cols);
}

// Passes the optional labels of an earlier pass as a hint; the docstring states the returned
// assignment is exact whatever the hint holds.
PyObject* chunk_summary(DenseKMeans* m, const Args& a) {
  const MatrixView<const float> data = a.f32_matrix("data");
  const auto hint = a.u32_vector_or_none("labels");
  std::vector<uint32_t> previous(hint ? hint->size() : 0);  // contiguous, whatever the hint's stride
  for (size_t i = 0; i < previous.size(); ++i) previous[i] = (*hint)[i];
  // When no labels were given, previous stays empty and nullopt is passed, so the hint's absence
  // is not confused with an empty hint.
  const DenseChunkSummary s =
      m->chunk_summary(data, a.integer("farthest"), hint ? std::optional<std::span<const uint32_t>>(previous) : std::nullopt);
  Ref result(PyDict_New());
  // PyDict_New returns null with a Python error already set; PyErrSet carries that state out
  // instead of raising a new error.
  if (!result.get()) throw PyErrSet{};
  // s.sums is a flat row-major buffer of k x d float64 values, so its column count is its size
  // over k: k = 4 and d = 3 give 12 entries and a 4 x 3 array.
  set_item(result.get(), "sums", new_f64_matrix(s.sums.data(), m->k(), s.sums.size() / m->k()));
  set_summary_items(result.get(), s.counts, s.distance_sum, s.far_rows, s.far_distances, s.far_labels);
  set_item(result.get(), "labels", new_u32_labels(s.labels));
  // Ref holds the dict until release() hands the reference to Python as the return value.
  return result.release();
}

// Installs centers through the model's default path, which the docstring says normalises them in
// spherical mode.
PyObject* set_cluster_centers(DenseKMeans* m, const Args& a) {
  m->set_centers(a.f32_matrix("centers"));
  Py_RETURN_NONE;
}

// Same install as set_cluster_centers but with normalize=false, so centers taken from a spherical
// fit come back unchanged rather than renormalised.
PyObject* restore_cluster_centers(DenseKMeans* m, const Args& a) {
  m->set_centers(a.f32_matrix("centers"), /*normalize=*/false);
  Py_RETURN_NONE;
}

// The model argument is unused; the dense rule is converged(), not the should_stop_early() that
// the code model's should_stop applies.
PyObject* should_stop(DenseKMeans*, const Args& a) {
  return new_bool(converged(stopping_window(a.f64_vector("inertia_history"))));
}

// This wrapper shares its name with the library routine, so the call below is qualified with
// vantorix:: to reach the library function instead of recursing.
PyObject* normalize_rows(DenseKMeans*, const Args& a) {
  // The input is copied into an owned matrix first, so normalising works on the copy and leaves
  // the caller's array as it was.
  Matrix<float> rows = Matrix<float>::copy_named(a.f32_matrix("rows"), "rows");
  vantorix::normalize_rows(rows);
  return new_f32_matrix(rows.data(), rows.rows, rows.cols);
}

// The center update runs on sums and counts gathered elsewhere; the repair lists pair each empty
// cluster with the row it takes, by position.
PyObject* update_from_sums(DenseKMeans*, const Args& a) {
  const SummedUpdate u = update_centers_from_sums(a.f32_matrix("centers"), a.f64_matrix("sums"), a.u64_vector("counts"),
                                                  a.f64_vector("far_distances"), a.u64_vector("far_labels"),
                                                  a.u64_vector("far_rows"));
  // The repaired cluster numbers are copied into a uint64 vector because new_u64_vector is called
  // with that type.
  const std::vector<uint64_t> clusters(u.repair.clusters.begin(), u.repair.clusters.end());
  Ref result(PyDict_New());
  if (!result.get()) throw PyErrSet{};
  set_item(result.get(), "centers", new_f32_matrix(u.centers.data(), u.centers.rows, u.centers.cols));
  set_item(result.get(), "clusters", new_u64_vector(clusters));
  set_item(result.get(), "rows", new_u64_vector(u.repair.rows));
  return result.release();
}

// group_first holds G + 1 boundaries, with group g spanning centers group_first[g] up to
// group_first[g + 1]: G = 3 groups over k = 8 centers could be {0, 2, 5, 8}.
PyObject* assign_grouped(DenseKMeans*, const Args& a) {
  const VectorView<const uint64_t> first_view = a.u64_vector("group_first");
  const size_t groups = a.f32_matrix("group_centers").rows;
  if (first_view.size() != groups + 1) {  // before the copy: a broadcast view may be huge
    throw VantorixError::message("group_first must hold " + std::to_string(groups + 1) + " entries, got " +
                                 std::to_string(first_view.size()));
  }
  // The view's elements are copied one by one into contiguous storage, which stays correct
  // whatever the view's stride.
  std::vector<uint64_t> first(first_view.size());
  for (size_t i = 0; i < first.size(); ++i) first[i] = first_view[i];
  const GroupedAssignment g = vantorix::assign_grouped(a.f32_matrix("data"), a.f32_matrix("centers"), first,
                                                       a.f32_matrix("group_centers"), a.integer("probes"));
  Ref result(PyDict_New());
  if (!result.get()) throw PyErrSet{};
  set_item(result.get(), "labels", new_u32_labels(g.labels));
  set_item(result.get(), "distance_sum", PyFloat_FromDouble(g.distance_sum));
  return result.release();
}

// Sums each label's rows into a k x d float64 block and counts them; the label count must equal
// the row count before anything is copied.
PyObject* sums_by_label(DenseKMeans*, const Args& a) {
  const MatrixView<const float> data = a.f32_matrix("data");
  const VectorView<const uint32_t> view = *a.u32_vector_or_none("labels");
  if (view.size() != data.rows) {  // before the copy: a broadcast view may be huge
    throw VantorixError::message("labels: expected " + std::to_string(data.rows) + " labels, one per row, got " +
                                 std::to_string(view.size()));
  }
  std::vector<uint32_t> labels(view.size());
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = view[i];
  const size_t k = a.integer("k");
  std::vector<double> sums;
  std::vector<uint64_t> counts;
  vantorix::sums_by_label(data, labels, k, sums, counts);
  Ref result(PyDict_New());
  if (!result.get()) throw PyErrSet{};
  // sums is filled as a flat k x d buffer, so its shape comes from k and the data's column count,
  // for example k = 2 and d = 3 give a 2 x 3 array.
  set_item(result.get(), "sums", new_f64_matrix(sums.data(), k, data.cols));
  set_item(result.get(), "counts", new_u64_vector(counts));
  return result.release();
}

// The argument order here is the constructor's keyword and positional order; every default except
// k's is read from kDefaults, so Python and C++ defaults agree.
const Constructor<DenseKMeans> kConstructor = {
    "_NativeDenseKMeans",
    {arg("k", Kind::Int), int_arg("iterations", kDefaults.iterations), int_arg("seed", kDefaults.seed),
     bool_arg("verbose", kDefaults.verbose), text_arg("init", init_method_name(kDefaults.init)),
     bool_arg("early_stopping", kDefaults.early_stopping), bool_arg("spherical", kDefaults.spherical)},
    make,
    "Dense k-means over float32 rows: Lloyd iterations in Euclidean or spherical geometry.",
};


// Exclusive marks the entries that change the model (fits and center installs), Shared those that
// only read it, and Static those whose handler ignores the model pointer.
const Method<DenseKMeans> kMethods[] = {
    {"fit", Access::Exclusive, {arg("data", Kind::F32Matrix)}, fit,
     "Clusters the rows of data (2-D float32, any strides). Replaces centers, labels and inertia_history."},
    {"fit_with", Access::Exclusive,
     {arg("data", Kind::F32Matrix), arg_or_none("sample_weight", Kind::F32Vector),
      arg_or_none("init_centers", Kind::F32Matrix), float_arg("tol", -1.0), int_arg("greedy_trials", 0)},
     fit_with,
     "Extension: fit(data) with optional row weights (1-D float32, finite, non-negative, not all zero: "
     "weighted seeding, weighted means and a weighted mean-distance history), starting centers "
     "init_centers (k x d float32) in place of the initialisation, and a stop once an update moves "
     "the centers by at most tol x the data's (weighted) mean column variance in summed squared distance "
     "(negative: off). greedy_trials: candidates per step of the greedy k-means++ start (0, the default: "
     "2 + floor(ln k); at most 256); the other starts ignore it."},
    {"fit_predict", Access::Exclusive, {arg("data", Kind::F32Matrix)}, fit_predict,
     "fit(data), then the labels it stored as a new uint32 array."},
    {"predict", Access::Shared, {arg("data", Kind::F32Matrix)}, predict,
     "Nearest-center label of every row of data as a new uint32 array."},
    {"distances", Access::Shared, {arg("data", Kind::F32Matrix)}, distances,
     "Extension: the rows x k float32 distances of data's rows to the stored centers, Euclidean "
     "(the square root of the squared distance predict compares) or 1 - x.c in spherical mode; "
     "each row measured on its own, so its values do not depend on the rows beside it."},
    {"chunk_summary", Access::Shared,
     {arg("data", Kind::F32Matrix), int_arg("farthest", 0), arg_or_none("labels", Kind::U32Vector)}, chunk_summary,
     "One assignment pass over data against the stored centers, for fits spread over many machines: "
     "a dict of per-cluster float64 sums (k x d) and uint64 counts, distance_sum, the farthest "
     "rows of data (far_rows, far_distances, far_labels; farthest first, ties to the lower row) and "
     "every row's label (labels). labels= (uint32, one per row: the labels of an earlier pass) only "
     "speeds the search up: the result is the exact assignment whatever it holds."},
    {"set_cluster_centers", Access::Exclusive, {arg("centers", Kind::F32Matrix)}, set_cluster_centers,
     "Installs a copy of centers (k x d float32, any strides); normalised in spherical mode."},
    {"restore_cluster_centers", Access::Exclusive, {arg("centers", Kind::F32Matrix)}, restore_cluster_centers,
     "Extension: installs a copy of centers as given, also in spherical mode, for centers a fit "
     "produced (normalising unit rows again can move their last bits, and the labels of near ties)."},
    // The rules below are the fit's own, for drivers that run the passes elsewhere (vantorix.dask).
    {"should_stop", Access::Static, {arg("inertia_history", Kind::F64Vector)}, should_stop,
     "Extension: whether a fit with early_stopping stops after passes with these mean distances "
     "(float64, one per pass): at least 4 passes, the one before last above float64 epsilon, and "
     "the last two relative changes at most 1e-4."},
    {"normalize_rows", Access::Static, {arg("rows", Kind::F32Matrix)}, normalize_rows,
     "Extension: a float32 copy of rows (any strides) scaled to unit length as spherical fits scale "
     "their centers: each row divided by its float32 norm when that norm is above float32 epsilon, "
     "left as it is otherwise."},
    {"update_from_sums", Access::Static,
     {arg("centers", Kind::F32Matrix), arg("sums", Kind::F64Matrix), arg("counts", Kind::U64Vector),
      arg("far_distances", Kind::F64Vector), arg("far_labels", Kind::U64Vector), arg("far_rows", Kind::U64Vector)},
     update_from_sums,
     "Extension: the fit's center update from the summed chunk_summary results of a whole pass: "
     "centers (k x d float32, the pass's), sums (k x d float64) and counts (uint64, k) of all rows, "
     "and candidate rows for the repair of empty clusters (far_distances, far_labels, far_rows: "
     "distance, cluster and row number of each, e.g. the far rows of every chunk). Returns a dict: "
     "centers (the mean of each cluster with rows, as the fit computes it: float32(sum) times the "
     "float32 reciprocal of the count; others unchanged), clusters (the empty clusters, ascending, "
     "that take a row) and rows (the row each of them takes: the farthest finite candidates of "
     "clusters with at least 2 rows, farthest first, ties to the lower row number). The caller "
     "copies those rows in and, in spherical mode, applies normalize_rows."},
    // For fits with many clusters (vantorix.KMeans's two-level route).
    {"assign_grouped", Access::Static,
     {arg("data", Kind::F32Matrix), arg("centers", Kind::F32Matrix), arg("group_first", Kind::U64Vector),
      arg("group_centers", Kind::F32Matrix), arg("probes", Kind::Int)},
     assign_grouped,
     "Extension: labels among grouped centers. centers (k x d float32) are grouped: group g holds "
     "centers group_first[g]:group_first[g + 1] (uint64, G + 1 non-decreasing entries from 0 to k); "
     "group_centers is G x d. Each row ranks every group center by |g|^2 / 2 - x.g, keeps its probes nearest groups "
     "(the lower group on ties) and takes the nearest center of those groups by the direct kernel "
     "(the lower index on ties). Returns a dict: labels (uint32) and distance_sum (the squared "
     "distances to them, summed in float64 in row order)."},
    {"sums_by_label", Access::Static,
     {arg("data", Kind::F32Matrix), arg("labels", Kind::U32Vector), arg("k", Kind::Int)}, sums_by_label,
     "Extension: a dict of sums (k x d float64: each label's rows added in row order, whatever the "
     "thread count) and counts (uint64, k) of data's rows by labels (uint32, one per row, below k)."},
};

// Each getter builds a new Python object from the model's current state; the docstrings call these
// copies.
const Property<DenseKMeans> kProperties[] = {
    {"cluster_centers",
     [](const DenseKMeans& m) -> PyObject* {
       // centers() is empty until a fit or a center install, and reading the property then raises
       // instead of returning None.
       if (!m.centers()) throw VantorixError::message("cluster centers are not initialized");
       const auto& c = *m.centers();
       return new_f32_matrix(c.data(), c.rows, c.cols);
     },
     "The k x d float32 centers (a copy)."},
    {"labels", [](const DenseKMeans& m) { return new_u32_labels(m.labels()); },
     "uint32 labels of the last fit (a copy; empty before a fit)."},
    {"inertia_history", [](const DenseKMeans& m) { return new_f64_vector(m.inertia_history()); },
     "float64 mean distance of every iteration of the last fit (a copy; empty before a fit)."},
    {"k", [](const DenseKMeans& m) { return new_int(m.k()); }, "Number of clusters."},
    {"iterations", [](const DenseKMeans& m) { return new_int(m.iterations()); }, "Maximum number of Lloyd iterations."},
    {"seed", [](const DenseKMeans& m) { return new_int(m.seed()); }, "Seed of every random choice."},
    {"verbose", [](const DenseKMeans& m) { return new_bool(m.verbose()); },
     "Whether fits write one line per iteration to standard error."},
    {"spherical", [](const DenseKMeans& m) { return new_bool(m.spherical()); },
     "Whether the geometry is spherical (cosine)."},
};

}  // namespace

// Registers the class under its dotted module path and passes on register_class's int status.
int register_dense_kmeans(PyObject* module) {
  return register_class<kConstructor, kMethods, kProperties>(module, "vantorix._vantorix._NativeDenseKMeans",
                                                             Py_TPFLAGS_DEFAULT);
}

}  // namespace vantorix::py

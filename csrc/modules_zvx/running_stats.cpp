// Running averages of the neuron error and of the candidate statistics: exact
// means during the warm-up, exponential blends afterwards.
#include "modules_zvx/running_stats.h"

#include "common/interop.h"
#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "modules_zvx/bindings.h"

namespace zx {

namespace {

// dendrite_storage_shape.tolist(), read without a Python round trip when it
// is an integer tensor.
std::vector<int64_t> storage_shape(py::handle values) {
    py::object shape = values.attr("dendrite_storage_shape");
    if (is_tensor(shape)) {
        at::Tensor t = tensor(shape);
        // Only a flat integer tensor can be read directly as a list of sizes; other types and
        // shapes go through tolist() below.
        if (t.dim() <= 1 && at::isIntegralType(t.scalar_type(), /*includeBool=*/false)) {
            // The raw pointer below is valid only for contiguous 64-bit data in host memory. c
            // owns that memory until the vector has copied it.
            at::Tensor c = t.to(at::kCPU, at::kLong).contiguous();
            const int64_t* p = c.data_ptr<int64_t>();
            return std::vector<int64_t>(p, p + c.numel());
        }
    }
    return dims(shape.attr("tolist")());
}

// t / n with n a Python number or tensor, as Python's `/` would do it.
at::Tensor divide(const at::Tensor& t, py::handle n) {
    // A plain number is divided by directly, without building a tensor. Types that are neither
    // number nor tensor go through Python's division, whose result must again be a tensor.
    if (std::optional<at::Scalar> s = py_number(n)) return t / *s;
    if (is_tensor(n)) return t / tensor(n);
    return tensor(steal(PyNumber_TrueDivide(wrap(t).ptr(), n.ptr())));
}

// x.clone() for a fresh result that nobody else holds: a dense one is
// already what its clone would be.
at::Tensor private_copy(const at::Tensor& x) {
    return x.is_non_overlapping_and_dense() ? x : x.clone();
}

void print_shape_details(py::handle new_neuron_error, py::handle values, py::handle math_tuple,
                         py::handle full_mult) {
    zx::print(new_neuron_error.attr("shape"));
    zx::print(values.attr("this_node_index"));
    zx::print(math_tuple);
    zx::print(full_mult);
}

// The error average from the batch's error sum over math_tuple.
void update_error_average(const at::Tensor& error_sum, py::handle new_neuron_error,
                          py::handle values, py::handle math_tuple, py::handle full_mult) {
    {
        at::NoGradGuard no_grad;
        // Together with the next lines this gives 0.99 * old + 0.01 * sum / full_mult. With an old
        // average of 2.0, a sum of 40 and a full_mult of 8, the batch part is 0.4 / 8 = 0.05 and
        // the new average 1.98 + 0.05 = 2.03. view throws if the element count does not fit the
        // storage shape, which update_running_averages reports.
        at::Tensor batch = divide(error_sum * 0.01, full_mult).view(storage_shape(values));
        at::Tensor average = tensor_attr(values, "normal_pass_average_d");
        average.copy_(average * 0.99 + batch);
    }
    if (opt_flag("get_dpp_verbose")) {
        zx::print("no error with");
        print_shape_details(new_neuron_error, values, math_tuple, full_mult);
    }
}

// Used when the caller has no error sum at hand; the result carries no autograd history.
at::Tensor error_sum_of(py::handle new_neuron_error, py::handle math_tuple) {
    at::NoGradGuard no_grad;
    return tensor(new_neuron_error).detach().sum(dims(math_tuple));
}

// dendrite_outs.detach().clone().mean(math_tuple)
at::Tensor output_mean_of(py::handle dendrite_outs, py::handle math_tuple) {
    at::NoGradGuard no_grad;
    return read_only_copy(tensor(dendrite_outs)).mean(dims(math_tuple));
}

// The warm-up averaging with the batch's output mean over math_tuple given.
void warm_up_averaging(py::handle saved_values, const at::Tensor& output_mean,
                       py::handle covariance) {
    // The updates below change stored tensors in place and must not be recorded by autograd.
    at::NoGradGuard no_grad;
    std::vector<int64_t> shape = storage_shape(saved_values);
    at::Tensor n = tensor_attr(saved_values, "initialized");

    at::Tensor average = tensor_attr(saved_values, "prev_dendrite_candidate_average");
    at::Tensor batch_mean = output_mean.view(shape);
    // An exact running mean over n earlier batches: with n = 3, an average of 2.0 and a batch mean
    // of 6.0, (2 * 3 + 6) / 4 = 3. With n = 0 a finite old value drops out and the batch mean is
    // stored.
    average.copy_((average * n + batch_mean) / (n + 1.0));

    at::Tensor correlation = tensor_attr(saved_values, "prev_dendrite_candidate_correlation");
    correlation.copy_((correlation * n + read_only_copy(tensor(covariance)).view(shape)) / (n + 1.0));

    at::Tensor pearson = tensor_attr(saved_values, "prev_dendrite_candidate_pearson");
    at::Tensor batch_pearson = tensor_attr(saved_values, "current_batch_pearson");
    pearson.copy_((pearson * n + read_only_copy(batch_pearson).view(shape)) / (n + 1.0));

    // Real zeros, so that a NaN or inf does not survive the reset.
    tensor_attr(saved_values, "best_score").zero_();
    // The best scores are cleared on each warm-up call, so none from before or during the warm-up
    // is carried into the steady phase.
    tensor_attr(saved_values, "previous_best_score").zero_();
    tensor_attr(saved_values, "best_pearson_correlation").zero_();
    tensor_attr(saved_values, "running_scalar").fill_(1.0);
    // Must come last, because the three means above all need the count of batches before this one.
    // It is also the count by which update_running_averages ends the warm-up.
    n.copy_(n.detach() + 1.0);
}

// The steady averaging with the batch's output mean over math_tuple given.
void steady_averaging(py::handle saved_values, const at::Tensor& output_mean,
                      py::handle covariance) {
    const double f = 0.99;
    // In double precision this difference is not the same number as the literal 0.01, so replacing
    // it would shift results in the last digits.
    const double w = 1.0 - 0.99;
    at::NoGradGuard no_grad;
    std::vector<int64_t> shape = storage_shape(saved_values);

    at::Tensor average = tensor_attr(saved_values, "prev_dendrite_candidate_average");
    at::Tensor batch_mean = output_mean.view(shape);
    // An average of 2.0 and a batch mean of 6.0 give 1.98 + 0.06 = 2.04. Unlike the warm-up, this
    // phase leaves initialized and the best scores alone.
    average.copy_(f * read_only_copy(average) + batch_mean * w);

    at::Tensor correlation = tensor_attr(saved_values, "prev_dendrite_candidate_correlation");
    at::Tensor new_correlation =
        f * read_only_copy(correlation) + read_only_copy(tensor(covariance)).view(shape) * w;
    // set_data gives the tensor object new storage where copy_ would write into the old one. The
    // object held by saved_values stays the same, but views made earlier keep the old numbers. The
    // new storage must therefore belong to this tensor alone.
    correlation.set_data(private_copy(new_correlation));

    at::Tensor pearson = tensor_attr(saved_values, "prev_dendrite_candidate_pearson");
    at::Tensor batch_pearson = tensor_attr(saved_values, "current_batch_pearson");
    at::Tensor new_pearson =
        f * read_only_copy(pearson) + read_only_copy(batch_pearson).view(shape) * w;
    // Replaced in the same way as the correlation above.
    pearson.set_data(private_copy(new_pearson));
}

// The loss and last_parent_d arguments are accepted but not used. They keep the signature equal to
// the call that update_running_averages makes to a replacement.
void update_saved_values_averages_initial(py::handle saved_values, py::handle dendrite_outs,
                                          py::handle covariance, py::handle /*loss*/,
                                          py::handle /*last_parent_d*/, py::handle math_tuple) {
    warm_up_averaging(saved_values, output_mean_of(dendrite_outs, math_tuple), covariance);
}

// Takes the same six arguments as the warm-up version, so either can be called under the name
// chosen by the batch count.
void update_saved_values_averages(py::handle saved_values, py::handle dendrite_outs,
                                  py::handle covariance, py::handle /*loss*/,
                                  py::handle /*last_parent_d*/, py::handle math_tuple) {
    steady_averaging(saved_values, output_mean_of(dendrite_outs, math_tuple), covariance);
}

// any() reduces to a single boolean, the only size is_nonzero accepts; reading it from a GPU waits
// for the result.
bool any_nan(py::handle t) { return tensor(t).isnan().any().is_nonzero(); }

// Prints all values before testing them, so the output already shows the inputs when a NaN raises
// the RuntimeError.
void print_correlation_values(py::handle values, py::handle dendrite_outs, py::handle covariance,
                              py::handle loss, py::handle new_neuron_error) {
    zx::print("Correlation Values:");
    zx::print("Last Dendrite Outs:", dendrite_outs);
    zx::print("New Neuron Error:", new_neuron_error);
    zx::print("Current Correlations:", covariance);
    zx::print("Loss:", loss);
    zx::print("Initialized:", values.attr("initialized"));
    if (any_nan(dendrite_outs) || any_nan(covariance) || any_nan(loss) ||
        any_nan(new_neuron_error)) {
        const char* line = "got a nan in correlation function";
        zx::print(line);
        raise(PyExc_RuntimeError, line);
    }
}

}  // namespace

// Updates the error average first, then in live mode copies it to the parent field, and last
// updates the candidate averages by the warm-up or the steady rule. Reductions already present in
// given are used as they are; the others are computed from its tensors, which are requested only
// when needed.
void update_running_averages(const BatchReductions& given, py::handle values,
                             py::handle math_tuple, py::handle full_mult, py::handle covariance) {
    try {
        // The handler below catches only Python errors, so the tensor work runs inside this
        // wrapper.
        python_errors([&] {
            at::Tensor error_sum = given.error_sum.defined()
                                       ? given.error_sum
                                       : error_sum_of(given.tensors().new_neuron_error, math_tuple);
            update_error_average(error_sum, given.error_object(), values, math_tuple, full_mult);
        });
    } catch (py::error_already_set& e) {
        // Exceptions outside the Exception family, such as KeyboardInterrupt, pass through
        // unreported.
        if (!e.matches(PyExc_Exception)) throw;
        zx::print(e.value());
        zx::print(format("Error with type shape in %s", values.attr("layer_name")));
        print_shape_details(given.error_object(), values, math_tuple, full_mult);
        system_exit(py::int_(1));
    }

    // Has to follow the error average, so that the parent field receives the value that includes
    // this batch. With live learning off, the field is not written here.
    if (opt_flag("get_learn_dendrites_live")) {
        at::NoGradGuard no_grad;
        py::object centre = values.attr("parents_average_d_vector");
        tensor(centre).copy_(tensor_attr(values, "normal_pass_average_d").detach().clone());
        centre.attr("requires_grad") = py::bool_(false);
    }

    // Read before the averaging raises it. With a limit of 100, counts 0 to 99 take the warm-up
    // and 100 is the first steady batch.
    py::object count = item(tensor_attr(values, "initialized"));
    const bool warm_up = lt(count, opt("get_initial_correlation_batches"));
    const char* name = warm_up ? "update_saved_values_averages_initial" : "update_saved_values_averages";
    py::object fn = global(name);
    // While the global still holds the built-in function, the work is done directly in C++ and can
    // reuse a ready output mean. A replacement is called with the complete Python arguments
    // instead.
    if (is_original(name, fn)) {
        at::Tensor output_mean = given.output_mean.defined()
                                     ? given.output_mean
                                     : output_mean_of(given.tensors().dendrite_outs, math_tuple);
        (warm_up ? warm_up_averaging : steady_averaging)(values, output_mean, covariance);
    } else {
        const PairTensors& t = given.tensors();
        // The current neuron error is passed in the position that the built-in functions call
        // last_parent_d.
        fn(values, t.dendrite_outs, covariance, t.loss, t.new_neuron_error, math_tuple);
    }
}

void update_running_averages(py::handle new_neuron_error, py::handle dendrite_outs,
                             py::handle loss, py::handle values, py::handle math_tuple,
                             py::handle full_mult, py::handle covariance) {
    // The fields are filled by position: error, outputs, loss. The lambdas below refer to t by
    // reference, which holds because given is used only within this call.
    PairTensors t{py::reinterpret_borrow<py::object>(new_neuron_error),
                  py::reinterpret_borrow<py::object>(dendrite_outs),
                  py::reinterpret_borrow<py::object>(loss)};
    // error_sum and output_mean stay undefined here, so the other overload computes both from the
    // tensors.
    BatchReductions given;
    given.tensors = [&t]() -> const PairTensors& { return t; };
    given.error_object = [&t] { return t.new_neuron_error; };
    update_running_averages(given, values, math_tuple, full_mult, covariance);
}

void bind_running_stats(py::module_& m) {
    using Update = void (*)(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle,
                            py::handle);
    // The cast picks the overload that takes seven Python handles; the one taking BatchReductions
    // is for C++ callers and is not bound.
    def(m, "update_running_averages", static_cast<Update>(&update_running_averages),
        py::arg("new_neuron_error"),
        py::arg("dendrite_outs"), py::arg("loss"), py::arg("values"), py::arg("math_tuple"),
        py::arg("full_mult"), py::arg("covariance"));
    for (auto [name, fn] : {std::pair{"update_saved_values_averages_initial",
                                      &update_saved_values_averages_initial},
                            std::pair{"update_saved_values_averages",
                                      &update_saved_values_averages}}) {
        // These names must match the strings that update_running_averages looks up, or its global
        // lookup would not find them.
        def(m, name, fn, py::arg("saved_values"), py::arg("dendrite_outs"),
            py::arg("covariance"), py::arg("loss"), py::arg("last_parent_d"),
            py::arg("math_tuple"));
    }
    def(m, "print_correlation_values", &print_correlation_values, py::arg("values"),
        py::arg("dendrite_outs"), py::arg("covariance"), py::arg("loss"),
        py::arg("new_neuron_error"));
}

}  // namespace zx

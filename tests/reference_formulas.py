"""Plain-PyTorch rendering of the candidate statistics, loss and best-score
formulas, operation for operation, for comparison with the core."""
import torch

from zorvane import globals_zorvane as GZV


def close(got, want):
    """Equal to float32 rounding: the core may use formulas with fewer passes
    (a deviation from the centred copy, a mean as sum / n)."""
    return (got.shape == want.shape and got.dtype == want.dtype
            and torch.allclose(got, want, rtol=1e-5, atol=1e-6, equal_nan=True))


def tuples_and_mult(val, values):
    math_tuple, view_tuple, full_mult = [], [], 1
    for i in range(len(val.size())):
        if i == values.this_node_index:
            view_tuple.append(-1)
        elif values.this_output_dimensions[i] == 1:
            view_tuple.append(val.shape[i])
        else:
            full_mult *= val.shape[i]
            math_tuple.append(i)
            view_tuple.append(1)
    return math_tuple, view_tuple, full_mult


def get_current_covariance(dendrite_outs, new_neuron_error, math_tuple, view_tuple, values=None):
    func = torch.mean if GZV.opts.get_correlations_by_mean() else torch.sum
    dendrite_outs_clean = dendrite_outs.detach().clone()
    parent_d_clean = new_neuron_error.detach().clone()
    if GZV.opts.get_running_average_zx():
        average_parent_d = values.parents_average_d_vector
        average_dendrite_outs = values.prev_dendrite_candidate_average
    else:
        average_parent_d = parent_d_clean.mean(math_tuple)
        average_dendrite_outs = dendrite_outs_clean.mean(math_tuple)
    centered_dendrites = dendrite_outs_clean - average_dendrite_outs.view(view_tuple)
    centered_parent = parent_d_clean - average_parent_d.view(view_tuple)
    covariance = func(centered_dendrites * centered_parent, math_tuple)
    parent_std = parent_d_clean.std(math_tuple, correction=0).clamp(min=1e-08)
    dendrite_std = dendrite_outs_clean.std(math_tuple, correction=0).clamp(min=1e-08)
    if values is not None:
        parent_mean = parent_d_clean.mean(math_tuple, keepdim=True)
        dendrite_mean = dendrite_outs_clean.mean(math_tuple, keepdim=True)
        pearson_num = ((dendrite_outs_clean - dendrite_mean)
                       * (parent_d_clean - parent_mean)).mean(math_tuple)
        values.current_batch_pearson = (pearson_num / (parent_std * dendrite_std)).detach().clone()
    if GZV.opts.get_normalized_covariance():
        covariance = covariance / parent_std
    covariance = covariance.detach().clone()
    if covariance.isnan().any() or covariance.isinf().any():
        raise RuntimeError("Covariance contains NaN values.")
    return covariance


def covariance_loss(current_cov, error, average_error, output):
    return ((-output) * current_cov.sign()) * (error - average_error)


def update_saved_values_averages_initial(saved_values, dendrite_outs, covariance, loss,
                                         last_parent_d, math_tuple):
    with torch.no_grad():
        S = saved_values.dendrite_storage_shape.tolist()
        n = saved_values.initialized
        sv = saved_values
        m = dendrite_outs.detach().clone().mean(math_tuple).view(S)
        sv.prev_dendrite_candidate_average.copy_((sv.prev_dendrite_candidate_average * n + m) / (n + 1.0))
        sv.prev_dendrite_candidate_correlation.copy_(
            (sv.prev_dendrite_candidate_correlation * n + covariance.detach().clone().view(S)) / (n + 1.0))
        sv.prev_dendrite_candidate_pearson.copy_(
            (sv.prev_dendrite_candidate_pearson * n
             + sv.current_batch_pearson.detach().clone().view(S)) / (n + 1.0))
        sv.best_score.copy_(sv.best_score.detach() * 0)
        sv.previous_best_score.copy_(sv.previous_best_score.detach() * 0)
        sv.best_pearson_correlation.copy_(sv.best_pearson_correlation.detach() * 0)
        sv.running_scalar.fill_(1.0)
        sv.initialized.copy_(sv.initialized.detach() + 1.0)


def update_saved_values_averages(saved_values, dendrite_outs, covariance, loss, last_parent_d,
                                 math_tuple):
    f = 0.99
    with torch.no_grad():
        S = saved_values.dendrite_storage_shape.tolist()
        sv = saved_values
        sv.prev_dendrite_candidate_average.copy_(
            f * sv.prev_dendrite_candidate_average.detach().clone()
            + dendrite_outs.detach().clone().mean(math_tuple).view(S) * (1 - f))
        new_correlation = (f * sv.prev_dendrite_candidate_correlation.detach().clone()
                           + covariance.detach().clone().view(S) * (1 - f))
        sv.prev_dendrite_candidate_correlation.data = new_correlation.clone()
        new_pearson = (f * sv.prev_dendrite_candidate_pearson.detach().clone()
                       + sv.current_batch_pearson.detach().clone().view(S) * (1 - f))
        sv.prev_dendrite_candidate_pearson.data = new_pearson.clone()


def update_running_averages(new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult,
                            covariance):
    with torch.no_grad():
        S = values.dendrite_storage_shape.tolist()
        batch = (new_neuron_error.detach().sum(math_tuple) * 0.01 / full_mult).view(S)
        values.normal_pass_average_d.copy_(values.normal_pass_average_d * 0.99 + batch)
    if GZV.opts.get_learn_dendrites_live():
        with torch.no_grad():
            values.parents_average_d_vector.copy_(values.normal_pass_average_d.detach().clone())
            values.parents_average_d_vector.requires_grad = False
    if values.initialized.item() < GZV.opts.get_initial_correlation_batches():
        update_saved_values_averages_initial(values, dendrite_outs, covariance, loss,
                                             new_neuron_error, math_tuple)
    else:
        update_saved_values_averages(values, dendrite_outs, covariance, loss, new_neuron_error,
                                     math_tuple)


def get_cc_loss(values, parent_d, dendrite_outs):
    """The loss of one pair given directly (error, attached output)."""
    with torch.no_grad():
        parent_d = parent_d.detach().clone()
        math_tuple, view_tuple, full_mult = tuples_and_mult(parent_d, values)
    if GZV.opts.get_running_average_zx():
        loss = covariance_loss(values.prev_dendrite_candidate_correlation.view(view_tuple), parent_d,
                               values.parents_average_d_vector.view(view_tuple), dendrite_outs)
    else:
        with torch.no_grad():
            average_parent_d = parent_d.detach().clone().mean(math_tuple)
        cov = get_current_covariance(dendrite_outs, parent_d, math_tuple, view_tuple, values=values)
        loss = covariance_loss(cov.view(view_tuple), parent_d, average_parent_d.view(view_tuple),
                               dendrite_outs)
    with torch.no_grad():
        update_data = (parent_d.detach().clone(), dendrite_outs.detach().clone(),
                       loss.detach().clone(), values, math_tuple, full_mult, view_tuple)
    return loss.sum(), update_data


def calculate_and_backwards(values, parent_d, dendrite_outs):
    """One pair: loss, backward, then the statistics from detached copies."""
    loss, update_data = get_cc_loss(values, parent_d, dendrite_outs)
    loss.backward()
    new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult, view_tuple = update_data
    with torch.no_grad():
        covariance = get_current_covariance(dendrite_outs, new_neuron_error, math_tuple, view_tuple,
                                            values=values)
    with torch.no_grad():
        update_running_averages(new_neuron_error, dendrite_outs, loss, values, math_tuple,
                                full_mult, covariance)


def new_best(saved_values):
    temp_abs = saved_values.prev_dendrite_candidate_correlation.detach().clone().abs()
    best_score, best_indices = torch.max(
        torch.cat((saved_values.best_score.unsqueeze(0), temp_abs.unsqueeze(0)), 0), 0)
    return best_score, best_indices


def dendrite_score_beats_current_best(new_score, old_score):
    return ((new_score * (1.0 - GZV.opts.get_zvn_improvement_threshold()) > old_score)
            & (new_score - GZV.opts.get_zvn_improvement_threshold_raw() > old_score)).any()


def check_new_best_score(saved_values):
    sv = saved_values
    new_best_score, best_indices = new_best(sv)
    any_improvement = new_best_score > sv.best_score
    if any_improvement.any():
        sv.nodes_improved_any += best_indices
    sv.best_score.copy_(new_best_score)
    beat_best = dendrite_score_beats_current_best(sv.best_score, sv.previous_best_score)
    if beat_best or sv.initialized.item() == 0:
        sv.best_score_improved_this_epoch[0].copy_(torch.tensor(1))
        sv.indexes_of_best.copy_(best_indices)
        sv.nodes_best_improved_this_epoch += sv.indexes_of_best
        sv.previous_best_score.copy_(torch.max(sv.best_score, sv.previous_best_score).detach())
        sv.best_pearson_correlation.copy_(
            torch.max(sv.best_pearson_correlation, sv.prev_dendrite_candidate_pearson.abs()).detach())


# Layer layouts used by the tests: (output shape, neuron axis, axis markers, storage shape).
LAYOUTS = {
    "linear": ([6, 5], 1, [-1, 0], [5]),
    "conv": ([3, 4, 5, 2], 1, [-1, 0, -1, -1], [4]),
}


def make_holder(layout="linear", name="layer1", dtype=torch.float32):
    from zorvane.modules_zorvane import ZVNValueTracker
    shape, node_index, dims, storage = LAYOUTS[layout]
    return ZVNValueTracker(name, storage, node_index, dims, dtype=dtype)


def randomize(holder, *names, positive=False):
    """Fill the named statistics of a holder with random values, in place."""
    for name in names:
        t = getattr(holder, name)
        with torch.no_grad():
            t.copy_(torch.rand_like(t) if positive else torch.randn_like(t))
    return holder

"""The blockwise layer: stacked cascade weights, padding, marks and forward pass."""
import numpy as np
import pytest
import torch
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvane.modules_zorvane import ZVNProcessor
from zorvex import blockwise_zvx as BZV

M = 3


def params(*tensors):
    return nn.ParameterList([nn.Parameter(t) for t in tensors])


def block(kind, n_dendrites):
    """(layers, input, view_tuple): n_dendrites dendrite layers then the main layer."""
    torch.manual_seed(1)
    if kind == "linear":
        layers = [nn.Linear(4, M) for _ in range(n_dendrites + 1)]
        return layers, torch.randn(5, 4), [1, -1]
    layers = [nn.Conv2d(2, M, 3, padding=1) for _ in range(n_dendrites + 1)]
    return layers, torch.randn(2, 2, 4, 4), [1, -1, 1, 1]


def cascade_lists(n_dendrites):
    """(dendrites_to_top, dendrites_to_dendrites) in the trained layout."""
    torch.manual_seed(2)
    if n_dendrites == 0:
        return params(torch.zeros(0, M)), nn.ParameterList()
    rows = [torch.zeros(1, 1, 1)] + [torch.randn(k, M) for k in range(n_dendrites)]
    return params(torch.randn(n_dendrites, M)), params(*rows)


def make_layer(layers, top, d2d, view_tuple, processors=None):
    processors = processors if processors is not None else [None] * len(layers)
    return BZV.ZVNLayer(nn.Sequential(*layers), processors, top, d2d, torch.tensor(1),
                        torch.tensor([len(layers) - 1]), view_tuple)


def by_hand(layers, top, d2d, view_tuple, x, act=torch.tanh):
    """The block output computed from the trained layout directly."""
    outs = []
    for k, layer in enumerate(layers[:-1]):
        value = layer(x)
        for d in range(k):
            value = value + d2d[k + 1][d].view(view_tuple) * outs[d]
        outs.append(act(value))
    out = layers[-1](x)
    for k, value in enumerate(outs):
        out = out + top[-1][k].view(view_tuple) * value
    return out


def padding_mask(n_dendrites, size=M):
    """True at the stored padding cells of the trained layout: row r holds r entries."""
    n = n_dendrites + 1
    mask = torch.ones(n, n + 1, size, dtype=torch.bool)
    for r in range(n):
        mask[r, :r] = False
    return mask


@pytest.mark.parametrize("kind", ["linear", "conv"])
@pytest.mark.parametrize("n_dendrites", [0, 1, 2])
def test_stored_weights_and_forward_follow_the_trained_layout(kind, n_dendrites):
    layers, x, view_tuple = block(kind, n_dendrites)
    top, d2d = cascade_lists(n_dendrites)
    layer = make_layer(layers, top, d2d, view_tuple)
    n = n_dendrites + 1
    size = M if n_dendrites else 1
    skip = layer.skip_weights
    assert skip.shape == (n, n + 1, size) and skip.dtype == torch.float32 and skip.requires_grad
    for r in range(1, n - 1):
        torch.testing.assert_close(skip[r, :r].detach(), d2d[r + 1].detach(), rtol=0, atol=0)
    if n_dendrites:
        torch.testing.assert_close(skip[n - 1, :n - 1].detach(), top[0].detach(), rtol=0, atol=0)
    with torch.no_grad():
        torch.testing.assert_close(layer(x), by_hand(layers, top, d2d, view_tuple, x))
        # Padding cells are never read.
        skip[padding_mask(n_dendrites, size)] = 1e3
        torch.testing.assert_close(layer(x), by_hand(layers, top, d2d, view_tuple, x))


def test_one_dendrite_cells_by_hand():
    """N = 2 in numbers: the dendrite's stage is activated, then weighted into the main output."""
    dendrite, main = nn.Identity(), nn.Linear(2, 2)
    with torch.no_grad():
        main.weight.copy_(torch.eye(2))
        main.bias.zero_()
    top = params(torch.tensor([[0.5, -2.0]]))
    d2d = params(torch.zeros(1, 1, 1), torch.zeros(0, 2))
    layer = make_layer([dendrite, main], top, d2d, [1, -1])
    assert layer.skip_weights.shape == (2, 3, 2)
    assert layer.skip_weights[1, 0].tolist() == [0.5, -2.0]
    x = torch.tensor([[1.0, 2.0]])
    expected = x + torch.tensor([0.5, -2.0]) * torch.tanh(x)
    torch.testing.assert_close(layer(x), expected)


def test_out_of_place_when_a_layer_returns_its_input():
    top, d2d = cascade_lists(1)
    layer = make_layer([nn.Linear(M, M), nn.Identity()], top, d2d, [1, -1])
    x = torch.randn(4, M)
    before = x.clone()
    out = layer(x)
    assert torch.equal(x, before) and out is not x


def test_caller_lists_untouched_and_conversion_repeatable():
    layers, x, view_tuple = block("linear", 2)
    top, d2d = cascade_lists(2)
    d2d_entries, top_entries = list(d2d), list(top)
    np.random.seed(5)
    first = make_layer(layers, top, d2d, view_tuple)
    assert list(d2d) == d2d_entries and list(top) == top_entries
    assert [p is q for p, q in zip(first.original, d2d_entries + top_entries[-1:])] == [True] * 4
    assert len(first.original) == 4
    keys = [k for k in first.state_dict() if k.startswith("original")]
    assert keys == ["original.%d" % i for i in range(4)]
    np.random.seed(5)
    second = make_layer(layers, top, d2d, view_tuple)
    assert torch.equal(first.skip_weights, second.skip_weights)


def test_source_list_without_top_weights_or_values():
    main = nn.Linear(4, M)
    x = torch.randn(3, 4)
    # No top weights: nothing stored, nothing drawn, the main output unactivated.
    state = np.random.get_state()
    layer = make_layer([main], nn.ParameterList(), nn.ParameterList(), [1, -1])
    assert layer.skip_weights.shape == (0, 0, 1) and len(layer.original) == 0
    assert np.random.get_state()[1].tolist() == state[1].tolist()
    torch.testing.assert_close(layer(x), main(x))
    # Rows without a single value: padding drawn around mean and deviation 0.0.
    layer = make_layer([main], params(torch.zeros(0, M)), params(torch.zeros(0, M)), [1, -1])
    assert layer.skip_weights.shape == (1, 2, 1)
    assert layer.skip_weights.abs().max() < 0.01
    torch.testing.assert_close(layer(x), main(x))


def test_padding_draws_and_marks_come_from_numpys_global_generator():
    layers, x, view_tuple = block("linear", 4)
    top, d2d = cascade_lists(4)
    rows = list(d2d) + [top[-1]]
    values = np.array([v for row in rows for v in row.detach().reshape(-1).tolist()])
    n, size = len(rows), M
    positions = [(i, j) for i in range(n) for j in range(n) if j >= len(rows[i])]

    np.random.seed(11)
    torch.manual_seed(0)
    layer = make_layer(layers, top, d2d, view_tuple)
    np.random.seed(11)
    draws = [np.random.normal(values.mean(), values.std()) for _ in range(len(positions) * size)]
    cells = [(i, j, k) for i, j in positions for k in range(size)]
    assert len(cells) > 59
    stored = layer.skip_weights.detach().double()
    for m, ((i, j, k), drawn) in enumerate(zip(cells, draws)):
        if i == 0:
            continue  # row 0 is not stored
        cell = stored[i - 1, j, k].item()
        if m < 59:
            # Rounded, then a mark below the rounding step added away from zero.
            mark = abs(cell) - abs(round(drawn, 2))
            assert 0 < mark < 0.0017 and abs(cell - drawn) < 0.0067, (m, cell, drawn)
        else:
            assert cell == pytest.approx(np.float32(drawn), abs=0), m

    torch.manual_seed(99)
    np.random.seed(11)
    assert torch.equal(make_layer(layers, top, d2d, view_tuple).skip_weights, layer.skip_weights)
    torch.manual_seed(0)
    np.random.seed(12)
    other = make_layer(layers, top, d2d, view_tuple).skip_weights
    mask = padding_mask(4)
    assert torch.equal(other[~mask], layer.skip_weights[~mask])
    assert not torch.equal(other[mask], layer.skip_weights[mask])


def test_short_entries_leave_zeros():
    top = params(torch.randn(2, 3))
    d2d = params(torch.zeros(1, 1, 1), torch.zeros(0, 3), torch.tensor([[4.0, 5.0]]))
    layer = make_layer([nn.Linear(2, 3) for _ in range(3)], top, d2d, [1, -1])
    assert layer.skip_weights[1, 0].tolist() == [4.0, 5.0, 0.0]


def test_activation_is_read_once_at_construction():
    layers, x, view_tuple = block("conv", 2)
    top, d2d = cascade_lists(2)
    layer = make_layer(layers, top, d2d, view_tuple)
    before = layer(x).detach()
    GZV.opts.set_zvn_forward_function(torch.sigmoid)
    torch.testing.assert_close(layer(x).detach(), before, rtol=0, atol=0)
    later = make_layer(layers, top, d2d, view_tuple)
    torch.testing.assert_close(later(x).detach(),
                               by_hand(layers, top, d2d, view_tuple, x, torch.sigmoid).detach())


def test_processors_see_block_inputs_and_activated_stages():
    layers, x, view_tuple = block("linear", 2)
    top, d2d = cascade_lists(2)
    p0, q = ZVNProcessor(in_scale=2.0, out_scale=3.0), ZVNProcessor(in_scale=0.5, out_scale=-1.0)
    p0.pre, p0.post = p0.pre_d, p0.post_d
    q.pre, q.post = q.post_n1, q.post_n2
    layer = make_layer(layers, top, d2d, view_tuple, [p0, None, q])
    o0 = 3.0 * torch.tanh(layers[0](2.0 * x))
    o1 = torch.tanh(layers[1](x) + d2d[2][0] * o0)
    expected = -(layers[2](0.5 * x) + top[0][0] * o0 + top[0][1] * o1)
    torch.testing.assert_close(layer(x), expected)


def test_attributes_buffers_and_marks():
    layers, x, view_tuple = block("conv", 1)
    top, d2d = cascade_lists(1)
    processors = [None, None]
    num_cycles = torch.tensor([1])
    node_index = torch.tensor(1)
    layer = BZV.ZVNLayer(layer_array=nn.Sequential(*layers), processor_array=processors,
                         dendrites_to_top=top, dendrites_to_dendrites=d2d, node_index=node_index,
                         num_cycles=num_cycles, view_tuple=view_tuple)
    assert layer.processor_array is processors and layer.node_index is node_index
    assert layer.num_cycles is num_cycles and layer.view_tuple.tolist() == view_tuple
    assert layer.internal_nonlinearity is torch.tanh
    assert list(layer.state_dict())[:4] == ["skip_weights", "module_id", "num_cycles", "view_tuple"]
    assert "node_index" not in layer.state_dict()
    assert layer.module_id.dim() == 1 and len(layer.module_id) == 39
    for sub in layer.layer_array:
        assert len(sub.module_id) == 37 and "module_id" in dict(sub.named_buffers())
        assert torch.equal(sub.module_id[:34], layer.module_id[:34])


@pytest.mark.parametrize("call, error", [
    (lambda l, s, t, d: BZV.ZVNLayer(l, [None], t, d, 1, torch.tensor([0])), TypeError),
    (lambda l, s, t, d: BZV.ZVNLayer(l, [None], t, d, 1, torch.tensor([0]), [1, -1], 3), TypeError),
    (lambda l, s, t, d: BZV.ZVNLayer(l, [None], t, d, 1, torch.tensor([0]), view=[1, -1]), TypeError),
    (lambda l, s, t, d: BZV.ZVNLayer(nn.Sequential(), [], t, d, 1, torch.tensor([0]), [1, -1])(s),
     UnboundLocalError),
])
def test_construction_and_forward_failures(call, error):
    top, d2d = cascade_lists(0)
    with pytest.raises(error):
        call(nn.Sequential(nn.Linear(4, M)), torch.randn(2, 4), top, d2d)


def test_pre_must_give_two_values():
    processor = ZVNProcessor()
    processor.pre, processor.post = (lambda *a, **k: (a, k, None)), processor.post_n2
    top, d2d = cascade_lists(0)
    layer = make_layer([nn.Linear(4, M)], top, d2d, [1, -1], [processor])
    with pytest.raises(ValueError, match="too many values to unpack"):
        layer(torch.randn(2, 4))


def test_stored_weights_take_the_default_dtype():
    layers, x, view_tuple = block("linear", 1)
    top, d2d = cascade_lists(1)
    torch.set_default_dtype(torch.float64)
    try:
        layer = make_layer(layers, top, d2d, view_tuple)
    finally:
        torch.set_default_dtype(torch.float32)
    assert layer.skip_weights.dtype == torch.float64 and top[0].dtype == torch.float32
    torch.testing.assert_close(layer.skip_weights[1, 0].float(), top[0][0].detach(), rtol=0, atol=0)

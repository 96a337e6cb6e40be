"""The refresh walk: blockwise layers replaced by threaded modules in place."""
import pytest
import torch
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvex import bareload as BL

from standin_training import Holder, Listed, Name

DUPLICATE = ("this is only being called because something in your model is pointed to twice by "
             "two different variables.  Highest thing on the list is one of the duplicates")


class ZVNLayer(nn.Module):
    """A blockwise layer as the walk sees it: recognised by its class name only."""

    def __init__(self, width=3, inner=None):
        super().__init__()
        layers = [nn.Linear(width, width) if inner is None else inner, nn.Linear(width, width)]
        self.layer_array = nn.Sequential(*layers)
        self.register_buffer("module_id", torch.arange(4))
        self.register_buffer("num_cycles", torch.zeros(1))
        self.register_buffer("view_tuple", torch.tensor([1, -1]))
        self.processor_array = [None] * len(layers)
        self.skip_weights = nn.Parameter(torch.randn(len(layers), len(layers) + 1, width))
        self.node_index = torch.tensor(1)


class Renamed(ZVNLayer):
    pass


def threaded(obj):
    return type(obj) is BL.ZVNModulePyThread


@pytest.fixture
def verbose(capsys):
    GZV.opts.set_extra_verbose(True)

    def lines():
        return capsys.readouterr().out.splitlines()
    return lines


def test_network_without_blockwise_layers_is_unchanged(capsys):
    net = nn.Sequential(nn.Linear(2, 3), Holder(inner=nn.ReLU(), gate=nn.Linear(3, 3)))
    before = {name: id(m) for name, m in net.named_modules()}
    keys = list(net.state_dict())
    assert BL.refresh_net(net) is net
    assert {name: id(m) for name, m in net.named_modules()} == before
    assert list(net.state_dict()) == keys
    assert capsys.readouterr().out == ""


def test_layers_replaced_everywhere_and_outputs_kept():
    torch.manual_seed(0)
    net = Holder(head=ZVNLayer(), body=nn.Sequential(nn.Linear(3, 3), ZVNLayer()),
                 deep=Holder(more=nn.ModuleList([ZVNLayer()])))
    x = torch.randn(2, 3)
    old = net.body[1]
    assert BL.refresh_net(net) is net
    assert threaded(net.head) and threaded(net.body[1]) and threaded(net.deep.more[0])
    assert net.body[1].layer_array is old.layer_array
    assert not any(type(m).__name__ == "ZVNLayer" for m in net.modules())
    assert list(net.body[1].state_dict())[:5] == ["skip_weights", "node_index", "module_id",
                                                  "num_cycles", "view_tuple"]
    assert net.body[1](x).shape == (2, 3)


def test_root_blockwise_layer_gives_new_module_with_inner_layers_replaced():
    inner = ZVNLayer()
    root = ZVNLayer(inner=inner)
    out = BL.refresh_net(root)
    assert threaded(out) and out is not root
    assert out.layer_array is root.layer_array
    assert threaded(out.layer_array[0])


def test_second_refresh_reports_duplicates(verbose):
    net = Holder(a=ZVNLayer(), b=nn.Sequential(ZVNLayer()))
    BL.refresh_net(net)
    verbose()
    first = net.a, net.b[0]
    assert BL.refresh_net(net) is net
    assert (net.a, net.b[0]) == first
    assert verbose().count(DUPLICATE) == 2


def test_module_held_twice_is_walked_per_path(verbose):
    shared = Holder(x=ZVNLayer(), y=ZVNLayer())
    net = Holder(first=shared, second=shared)
    BL.refresh_net(net)
    assert threaded(shared.x) and threaded(shared.y)
    assert verbose().count(DUPLICATE) == 2


def test_layer_held_by_two_members_gives_two_modules():
    layer = ZVNLayer()
    net = Holder(one=layer, two=layer)
    BL.refresh_net(net)
    assert threaded(net.one) and threaded(net.two) and net.one is not net.two
    assert net.one.layer_array is layer.layer_array is net.two.layer_array


def test_container_slots_holding_one_layer():
    layer = ZVNLayer()
    seq = nn.ModuleList([layer, layer])
    BL.refresh_net(seq)
    assert threaded(seq[0]) and seq[1] is layer
    BL.refresh_net(seq)
    assert threaded(seq[1]) and seq[1] is not seq[0]


def test_self_references_and_cycles_end():
    seq = nn.ModuleList([ZVNLayer()])
    seq.append(seq)
    converted = []
    assert BL.refresh_zvn(seq, 0, "", converted) is seq
    assert threaded(seq[0]) and seq[1] is seq
    assert converted == ["[0]", "[0].layer_array", "[0].layer_array[0]", "[0].layer_array[1]"]

    a = Holder(layer=ZVNLayer())
    b = Holder(back=a)
    a.forth = b
    a.me = a
    converted = []
    assert BL.refresh_zvn(a, 0, "", converted) is a
    assert threaded(a.layer) and a.forth is b and b.back is a
    assert ".me" in converted and ".forth.back" in converted
    assert not any(p.startswith(".forth.back.") for p in converted)


def test_deep_tree_raises_recursion_error():
    net = nn.Linear(1, 1)
    for _ in range(5000):
        net = Holder(inner=net)
    with pytest.raises(RecursionError):
        BL.refresh_net(net)


def test_device_dtype_and_not_save_members_are_skipped(verbose):
    net = Holder(device=ZVNLayer(), dtype=ZVNLayer(), keep=ZVNLayer(), go=ZVNLayer())
    GZV.opts.set_module_names_to_not_save([".keep"])
    BL.refresh_net(net)
    assert [type(getattr(net, n)).__name__ for n in ("device", "dtype", "keep")] == ["ZVNLayer"] * 3
    assert threaded(net.go)
    out = verbose()
    assert not any(".keep" in line or ".device" in line for line in out)


def test_root_converted_list_skips_member(verbose):
    net = Holder(head=ZVNLayer(), tail=Holder(head=ZVNLayer()))
    converted = [".head", ".tail.head"]
    BL.refresh_zvn(net, 0, "", converted)
    assert type(net.head).__name__ == "ZVNLayer"
    assert threaded(net.tail.head)
    assert "Skipping .head during save" in verbose()


def test_tracked_classes():
    GZV.opts.set_modules_to_track([ZVNLayer, Holder])
    inner = ZVNLayer()
    tracked = Holder(layer=inner)
    net = nn.Sequential(tracked, ZVNLayer(inner=ZVNLayer()))
    BL.refresh_net(net)
    assert net[0] is tracked and tracked.layer is inner
    assert threaded(net[1])
    assert type(net[1].layer_array[0]).__name__ == "ZVNLayer"
    root = ZVNLayer()
    assert BL.refresh_net(root) is root


def test_module_type_subclass_and_renamed_subclass():
    class Sub(BL.ZVNModulePyThread):
        pass

    sub = Sub(ZVNLayer(inner=ZVNLayer()))
    assert BL.refresh_net(sub) is sub
    assert threaded(sub.layer_array[0])
    renamed = Renamed()
    net = Holder(r=renamed)
    BL.refresh_net(net)
    assert net.r is renamed


def test_probe_skips_members_whose_read_fails():
    class Abort(BaseException):
        pass

    class Broken(Holder):
        @property
        def bad(self):
            raise ValueError("unreadable")

    net = Broken(layer=ZVNLayer())
    BL.refresh_net(net)
    assert threaded(net.layer)

    class Fatal(Holder):
        @property
        def bad(self):
            raise Abort()

    with pytest.raises(Abort):
        BL.refresh_net(Fatal(layer=ZVNLayer()))


def test_member_reached_through_property_is_not_reassigned():
    class Aliased(Holder):
        @property
        def alias(self):
            return self.body

    net = Aliased(body=nn.Sequential(ZVNLayer()))
    BL.refresh_net(net)
    assert threaded(net.body[0])
    assert list(net._modules) == ["body"]


def test_verbose_lines(verbose):
    net = nn.Sequential(ZVNLayer())
    BL.refresh_net(net)
    out = verbose()
    assert "BL calling convert on : Sequential, depth 0" in out
    assert "BL calling convert on [0]: ZVNLayer, depth 1" in out
    assert "BL calling convert on [0].layer_array: Sequential, depth 2" in out
    assert out[0] == "BL calling convert on Sequential("
    assert any(line.endswith(") depth 0") for line in out)


def test_silent_without_extra_verbose(capsys):
    BL.refresh_net(Holder(a=ZVNLayer(), b=nn.Sequential(ZVNLayer())))
    assert capsys.readouterr().out == ""


def test_late_bound_module_globals(monkeypatch):
    built = []

    class Other(nn.Module):
        def __init__(self, layer):
            super().__init__()
            built.append(layer)

    monkeypatch.setattr(BL, "ModuleType", Other)
    net = Holder(a=ZVNLayer())
    BL.refresh_net(net)
    assert type(net.a) is Other and len(built) == 1
    monkeypatch.undo()

    seen = []
    original = BL.refresh_zvn
    monkeypatch.setattr(BL, "refresh_zvn", lambda *a: seen.append(a[2]) or original(*a))
    BL.refresh_net(Holder(a=ZVNLayer()))
    assert seen[:2] == ["", ".a"]


def test_lookup_helpers():
    layer = ZVNLayer()
    holder = Holder(x=layer)
    assert BL.get_pretrained_zvn_attr(None, "x") is None
    assert BL.get_pretrained_zvn_attr(holder, member="x") is layer
    with pytest.raises(AttributeError):
        BL.get_pretrained_zvn_attr(holder, "missing")
    seq = nn.Sequential(layer)
    assert BL.get_pretrained_zvn_var(None, "0") is None
    assert BL.get_pretrained_zvn_var(seq, submodule_id="0") is layer
    assert threaded(BL.make_module(layer))
    with pytest.raises(TypeError):
        BL.refresh_zvn(seq, 0, "")


@pytest.mark.parametrize("names", [["inner", "inner"], [Name("inner"), "inner"], ["inner", Name("inner")]])
def test_root_member_met_again_at_a_listed_path_is_skipped(names, verbose):
    net = Listed(names, inner=Holder(layer=ZVNLayer()))
    BL.refresh_net(net)
    assert threaded(net.inner.layer)
    out = verbose()
    assert out.count("Skipping .inner during save") == 1
    assert out.count("BL calling convert on .inner.layer: ZVNLayer, depth 2") == 1


def test_paths_listed_by_a_replaced_walk_are_skipped_at_the_root(monkeypatch, verbose):
    original = BL.refresh_zvn

    def listing(net, depth, name_so_far, converted_list):
        if name_so_far == ".first":
            converted_list.append(".second")
        return original(net, depth, name_so_far, converted_list)

    monkeypatch.setattr(BL, "refresh_zvn", listing)
    net = Holder(first=Holder(), second=ZVNLayer())
    BL.refresh_net(net)
    assert type(net.second).__name__ == "ZVNLayer"
    assert "Skipping .second during save" in verbose()

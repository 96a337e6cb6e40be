"""The global tracker: the mode letter ("n" or "p") and the schedule of the two modes.

A training script drives a zorvated network through it:

    tracker.set_optimizer(torch.optim.Adam)
    optimizer, _ = tracker.setup_optimizer(model, {"lr": 1e-3})
    for epoch ...:
        for x, y in batches:
            loss = criterion(model(x), y)   # in p mode the neuron modules root the input themselves
            loss.backward()
            optimizer.step()   # runs after_backward before its step and clear_queues after it
            optimizer.zero_grad()
        model, restructured, complete = tracker.add_validation_score(score, model)
        if complete: break
        if restructured: optimizer, _ = tracker.setup_optimizer(model, {"lr": 1e-3})

Schedule of ``add_validation_score`` (one call per epoch; a higher score is better unless
the network was wrapped with ``zorvate_model(..., maximizing_score=False)``):
- The plateau schedule that ``setup_optimizer`` built, if any, is stepped with the score.
- n mode ends by ``get_switch_mode()``: None (the default) after ``get_n_epochs_per_phase()``
  epochs; ``DOING_FIXED_SWITCH`` after ``get_first_fixed_switch_num()`` epochs while no
  dendrite is installed, then after ``get_fixed_switch_num()``; ``DOING_SWITCH_EVERY_TIME``
  after one epoch; ``DOING_HISTORY`` once the phase's best score is
  ``get_n_epochs_to_switch()`` epochs old; ``DOING_NO_SWITCH`` never. At its end the
  network switches to p mode if fewer than ``get_max_dendrites()`` dendrites are
  installed, else training is reported complete.
- p mode: at every epoch end every candidate's best score is checked; after
  ``get_p_epochs_to_switch()`` epochs (``get_p_epochs_per_phase()`` while the switch mode
  is None), or at the first epoch in which no candidate of any layer improved, every
  layer installs its best candidate and the network goes back to n mode.
Parameters learn by role: in p mode only "candidate"; in n mode "neuron", and
"dendrite" too when dendrites learn live; "ignored" never. Untagged parameters keep
the host's ``requires_grad`` in n mode (as first seen) and are frozen in p mode.

The optimizer ``setup_optimizer`` returns also drives the candidates for host loops
that call only ``loss.backward()``, ``optimizer.step()`` and ``optimizer.zero_grad()``
(possibly several backward passes per step): in p mode its step first trains the
candidates on every queued pair (``after_backward``) and afterwards clears the queues.
In p mode the batch-norm layers of the frozen neurons and installed dendrites keep
their running statistics (momentum 0), so a p phase leaves the network's function
unchanged; candidates' own batch norms update as usual.
"""
import types
import weakref

import torch


def _core():
    # Imported late, as the neuron modules do: one place that knows the core's module.
    from zorvane import modules_zorvane
    return modules_zorvane._core()


def _globals():
    # Imported late: globals_zorvane imports this module to create the tracker.
    from zorvane import globals_zorvane
    return globals_zorvane


def _opts():
    return _globals().opts


def _neuron_modules(model):
    from zorvane.utils_zorvane import neuron_modules
    return neuron_modules(model)


def _installed_dendrites(model):
    """The most dendrites installed in any layer."""
    return max((nm.dendrite_module.num_dendrites for nm in _neuron_modules(model)), default=0)


class ZVNTracker:
    def __init__(self):
        self.member_vars = {"mode": "n"}
        self.optimizer_class = torch.optim.Adam
        self.scheduler_class = None
        self.reset()

    def reset(self):
        """Back to n mode with no epochs counted and no schedule."""
        self.scheduler = None
        self._p_model = None  # weak reference to the network in p mode
        self.member_vars["mode"] = "n"
        self.member_vars["epochs_in_mode"] = 0
        self.member_vars["zx_scores"] = {}
        self.member_vars["extra_scores"] = {}
        self.member_vars["best_n_score"] = None
        self.member_vars["epochs_since_best"] = 0

    def add_extra_score_without_graphing(self, score, name):
        """Record a named score (a loss, a metric) per epoch; it takes no part in the schedule."""
        self.member_vars["extra_scores"].setdefault(name, []).append(score)

    def get_current_zx_scores(self):
        """Per layer name, the mean best score of its best candidate.

        In p mode the scores of the epoch so far, as its check at ``add_validation_score``
        will find them (so a caller may ask before handing in the epoch's score); in n mode
        those of the last p-epoch check.
        """
        model = self._p_model() if self._p_model is not None else None
        if self.member_vars["mode"] != "p" or model is None:
            return dict(self.member_vars["zx_scores"])
        new_best = _core().new_best
        return self._layer_scores(model, lambda holder: new_best(holder)[0])

    @staticmethod
    def _layer_scores(model, best_of):
        """Per layer name, the largest mean of ``best_of(holder)`` over its candidates."""
        return {nm.name: max((best_of(h).mean().item() for h in nm.dendrite_module.dendrite_values),
                             default=0.0)
                for nm in _neuron_modules(model)}

    # optimizer

    def set_optimizer(self, cls):
        self.optimizer_class = cls

    def set_scheduler(self, cls):
        self.scheduler_class = cls

    def setup_optimizer(self, model, optimizer_kwargs, scheduler_kwargs=None):
        """Apply the mode's gradient switches, then build (optimizer, scheduler).

        ``optimizer_kwargs`` may hold "params" (parameters or groups, taken as given);
        without it the optimizer gets the parameters that learn in the current mode.
        The scheduler is None unless a scheduler class was set and ``scheduler_kwargs``
        given; ``add_validation_score`` steps it with each score.
        """
        self.apply_mode(model)
        kwargs = dict(optimizer_kwargs)
        params = kwargs.pop("params", None)
        if params is None:
            params = [p for p in model.parameters() if p.requires_grad]
        optimizer = self.optimizer_class(params, **kwargs)
        optimizer.register_step_pre_hook(lambda *_: self.after_backward(model))
        optimizer.register_step_post_hook(lambda *_: self.clear_queues(model))
        scheduler = None
        if self.scheduler_class is not None and scheduler_kwargs is not None:
            scheduler = self.scheduler_class(optimizer, **scheduler_kwargs)
        self.scheduler = scheduler
        return optimizer, scheduler

    def apply_mode(self, model):
        """Set ``requires_grad`` of every parameter from its role and the current mode."""
        p_mode = self.member_vars["mode"] == "p"
        live = _opts().get_learn_dendrites_live()
        for param in model.parameters():
            role = getattr(param, "parameter_type", None)
            if role is None:
                if not hasattr(param, "host_requires_grad"):
                    param.host_requires_grad = param.requires_grad
                learns = param.host_requires_grad and not p_mode
            elif p_mode:
                learns = role == "candidate"
            else:
                learns = role == "neuron" or (role == "dendrite" and live)
            param.requires_grad_(learns)

    # one batch

    def after_backward(self, model):
        """After ``loss.backward()``: in p mode train every candidate on its queued pairs.

        The core trains holder 0 of the object it is given, so each holder is handed in turn.
        """
        if self.member_vars["mode"] != "p":
            return
        core = _core()
        with torch.enable_grad():
            for nm in _neuron_modules(model):
                for holder in nm.dendrite_module.dendrite_values:
                    core.apply_zx_grads(types.SimpleNamespace(dendrite_values=[holder]))

    def clear_queues(self, model):
        """Clear every candidate's queued outputs and errors."""
        core = _core()
        for nm in _neuron_modules(model):
            for holder in nm.dendrite_module.dendrite_values:
                core.apply_zx_zero(types.SimpleNamespace(dendrite_values=[holder]))

    def zero_grad(self, model, optimizer):
        """After ``optimizer.step()``: clear every candidate's queues, then zero the gradients."""
        self.clear_queues(model)
        optimizer.zero_grad()

    @staticmethod
    def hold_norm_statistics(nm, hold):
        """Batch norms of the neuron and its installed dendrites: momentum 0 while held."""
        for module in list(nm.main_module.modules()) + list(nm.dendrite_module.layers.modules()):
            if not isinstance(module, torch.nn.modules.batchnorm._BatchNorm):
                continue
            if hold and not hasattr(module, "held_momentum"):
                module.held_momentum = module.momentum
                module.momentum = 0.0
            elif not hold and hasattr(module, "held_momentum"):
                module.momentum = module.held_momentum
                del module.held_momentum

    # switches

    def switch_to_p(self, model):
        """n -> p: candidates reset and prepared, neurons frozen."""
        core = _core()
        self.member_vars["mode"] = "p"
        self.member_vars["epochs_in_mode"] = 0
        self._p_model = weakref.ref(model)
        for nm in _neuron_modules(model):
            dm = nm.dendrite_module
            if len(dm.dendrite_values) != _opts().get_global_candidates():
                dm.new_candidates(nm.main_module)
            dm.mode = "p"
            core.create_extra_tensors(dm)
            for j in range(len(dm.dendrite_values)):
                core.init_candidates(dm, j)
            for holder in dm.dendrite_values:
                core.reinitialize_for_zx(holder)
                holder.reset_flags()
            core.set_module_p_zx(nm)
            core.load_tagger_values(nm)
            self.hold_norm_statistics(nm, True)
        self.apply_mode(model)

    def end_p_epoch(self, model):
        """Check every candidate's best score; True when any candidate improved this epoch."""
        core = _core()
        improved = False
        for nm in _neuron_modules(model):
            for holder in nm.dendrite_module.dendrite_values:
                holder.best_score_improved_this_epoch.zero_()
                core.check_new_best_score(holder)
                improved = improved or bool(holder.best_score_improved_this_epoch[0].item())
        self.member_vars["zx_scores"] = self._layer_scores(model, lambda holder: holder.best_score)
        return improved

    def switch_to_n(self, model):
        """p -> n: every layer installs its best candidate; neurons learn again."""
        core = _core()
        for nm in _neuron_modules(model):
            dm = nm.dendrite_module
            live_weight = None
            if nm.module_config.get_learn_dendrites_live():
                live_weight = getattr(nm, "current_candidate_to_top", None)
            dm.install_best_candidate(nm, live_weight)
            core.set_zx_mode(dm, "n")
            core.set_module_n_zx(nm)
            dm.mode = "n"
            self.hold_norm_statistics(nm, False)
        self.member_vars["mode"] = "n"
        self.member_vars["epochs_in_mode"] = 0
        self.member_vars["best_n_score"] = None
        self.member_vars["epochs_since_best"] = 0
        self._p_model = None
        self.apply_mode(model)

    def n_phase_over(self, model, score):
        """Whether n mode ends with this epoch, by the switch mode of the settings."""
        g, o = _globals(), _opts()
        epochs = self.member_vars["epochs_in_mode"]
        best = self.member_vars["best_n_score"]
        maximizing = self.member_vars.get("maximizing_score", True)
        if best is None or (score > best if maximizing else score < best):
            self.member_vars["best_n_score"] = score
            self.member_vars["epochs_since_best"] = 0
        else:
            self.member_vars["epochs_since_best"] += 1
        mode = o.get_switch_mode()
        if mode is None:
            return epochs >= o.get_n_epochs_per_phase()
        if mode == g.DOING_NO_SWITCH:
            return False
        if mode == g.DOING_SWITCH_EVERY_TIME:
            return True
        if mode == g.DOING_FIXED_SWITCH:
            first = _installed_dendrites(model) == 0
            return epochs >= (o.get_first_fixed_switch_num() if first else o.get_fixed_switch_num())
        return self.member_vars["epochs_since_best"] >= o.get_n_epochs_to_switch()

    def p_epochs_to_switch(self):
        if _opts().get_switch_mode() is None:
            return _opts().get_p_epochs_per_phase()
        return _opts().get_p_epochs_to_switch()

    def add_validation_score(self, score, model):
        """Step the plateau schedule and switch modes by the schedule; returns (model, restructured, complete).

        When ``restructured`` is true the caller rebuilds its optimizer (``setup_optimizer``).
        Pairs still queued (a host loop's last, unstepped accumulation window) are dropped.
        """
        self.clear_queues(model)
        if self.scheduler is not None:
            self.scheduler.step(score)
        self.member_vars["epochs_in_mode"] += 1
        epochs = self.member_vars["epochs_in_mode"]
        if self.member_vars["mode"] == "p":
            improved = self.end_p_epoch(model)
            if epochs >= self.p_epochs_to_switch() or not improved:
                self.switch_to_n(model)
                return model, True, False
            return model, False, False
        if not self.n_phase_over(model, score):
            return model, False, False
        if _installed_dendrites(model) >= _opts().get_max_dendrites():
            return model, False, True
        self.switch_to_p(model)
        return model, True, False

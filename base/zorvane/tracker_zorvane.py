"""The global tracker: the mode letter ("n" or "p") and the schedule of the two modes.

A training script drives a zorvated network through it:

    tracker.set_optimizer(torch.optim.Adam)
    optimizer, _ = tracker.setup_optimizer(model, {"lr": 1e-3})
    for epoch ...:
        for x, y in batches:
            if tracker.member_vars["mode"] == "p":
                x.requires_grad_(True)   # neurons are frozen: the input carries the graph
            loss = criterion(model(x), y)
            loss.backward()
            tracker.after_backward(model)
            optimizer.step()
            tracker.zero_grad(model, optimizer)
        model, restructured, complete = tracker.add_validation_score(score, model)
        if complete: break
        if restructured: optimizer, _ = tracker.setup_optimizer(model, {"lr": 1e-3})

Schedule of ``add_validation_score`` (one call per epoch):
- n mode: after ``get_n_epochs_per_phase()`` epochs, switch to p mode if fewer than
  ``get_max_dendrites()`` dendrites are installed, else report training complete.
- p mode: at every epoch end every candidate's best score is checked; after
  ``get_p_epochs_per_phase()`` epochs, or at the first epoch in which no candidate of
  any layer improved, every layer installs its best candidate and the network goes
  back to n mode.
Parameters learn by role: in p mode only "candidate"; in n mode "neuron", and
"dendrite" too when dendrites learn live; "ignored" never. Untagged parameters count
as "neuron".
"""
import types

import torch


def _core():
    from zorvex import modules_zvx
    return modules_zvx


def _opts():
    # Imported late: globals_zorvane imports this module to create the tracker.
    from zorvane import globals_zorvane
    return globals_zorvane.opts


def _neuron_modules(model):
    from zorvane.utils_zorvane import neuron_modules
    return neuron_modules(model)


class ZVNTracker:
    def __init__(self):
        self.member_vars = {"mode": "n"}
        self.optimizer_class = torch.optim.Adam
        self.scheduler_class = None
        self.reset()

    def reset(self):
        """Back to n mode with no epochs counted."""
        self.member_vars["mode"] = "n"
        self.member_vars["epochs_in_mode"] = 0
        self.member_vars["zx_scores"] = {}

    def get_current_zx_scores(self):
        """Per layer name, the mean best score of its best candidate at the last p-epoch check."""
        return dict(self.member_vars["zx_scores"])

    # optimizer

    def set_optimizer(self, cls):
        self.optimizer_class = cls

    def set_scheduler(self, cls):
        self.scheduler_class = cls

    def setup_optimizer(self, model, optimizer_kwargs, scheduler_kwargs=None):
        """Apply the mode's gradient switches, then build (optimizer, scheduler) over what learns.

        The scheduler is None unless a scheduler class was set and ``scheduler_kwargs`` given.
        """
        self.apply_mode(model)
        params = [p for p in model.parameters() if p.requires_grad]
        optimizer = self.optimizer_class(params, **optimizer_kwargs)
        scheduler = None
        if self.scheduler_class is not None and scheduler_kwargs is not None:
            scheduler = self.scheduler_class(optimizer, **scheduler_kwargs)
        return optimizer, scheduler

    def apply_mode(self, model):
        """Set ``requires_grad`` of every parameter from its role and the current mode."""
        p_mode = self.member_vars["mode"] == "p"
        live = _opts().get_learn_dendrites_live()
        for param in model.parameters():
            role = getattr(param, "parameter_type", "neuron")
            if p_mode:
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

    def zero_grad(self, model, optimizer):
        """After ``optimizer.step()``: clear every candidate's queues, then zero the gradients."""
        core = _core()
        for nm in _neuron_modules(model):
            for holder in nm.dendrite_module.dendrite_values:
                core.apply_zx_zero(types.SimpleNamespace(dendrite_values=[holder]))
        optimizer.zero_grad()

    # switches

    def switch_to_p(self, model):
        """n -> p: candidates reset and prepared, neurons frozen."""
        core = _core()
        self.member_vars["mode"] = "p"
        self.member_vars["epochs_in_mode"] = 0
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
        self.apply_mode(model)

    def end_p_epoch(self, model):
        """Check every candidate's best score; True when any candidate improved this epoch."""
        core = _core()
        improved = False
        scores = {}
        for nm in _neuron_modules(model):
            for holder in nm.dendrite_module.dendrite_values:
                holder.best_score_improved_this_epoch.zero_()
                core.check_new_best_score(holder)
                improved = improved or bool(holder.best_score_improved_this_epoch[0].item())
            scores[nm.name] = max((h.best_score.mean().item() for h in nm.dendrite_module.dendrite_values),
                                  default=0.0)
        self.member_vars["zx_scores"] = scores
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
        self.member_vars["mode"] = "n"
        self.member_vars["epochs_in_mode"] = 0
        self.apply_mode(model)

    def add_validation_score(self, score, model):
        """Count one epoch and switch modes by the schedule; returns (model, restructured, complete).

        ``score`` is accepted for the callers' sake; the stand-in's schedule counts epochs.
        When ``restructured`` is true the caller rebuilds its optimizer (``setup_optimizer``).
        """
        self.member_vars["epochs_in_mode"] += 1
        epochs = self.member_vars["epochs_in_mode"]
        if self.member_vars["mode"] == "p":
            improved = self.end_p_epoch(model)
            if epochs >= _opts().get_p_epochs_per_phase() or not improved:
                self.switch_to_n(model)
                return model, True, False
            return model, False, False
        if epochs < _opts().get_n_epochs_per_phase():
            return model, False, False
        installed = max((nm.dendrite_module.num_dendrites for nm in _neuron_modules(model)), default=0)
        if installed >= _opts().get_max_dendrites():
            return model, False, True
        self.switch_to_p(model)
        return model, True, False

"""Stand-in base package: configuration, tracker, neuron/dendrite modules."""

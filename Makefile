PY := .venv/bin/python

.PHONY: env build test demo bench clean

env:
	@bash tools/ensure-venv.sh

build: env
	@bash tools/build.sh

test: build
	$(PY) -m pytest -q tests

demo: build
	$(PY) examples/demo.py

bench: build
	$(PY) benchmarks/run_all.py

clean:
	rm -rf build zorvex/*.so zorvex/integrations/*.so

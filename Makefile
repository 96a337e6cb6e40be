PY := .venv/bin/python
RUN := PYTHONPATH=$(CURDIR):$(CURDIR)/base $(PY)

.PHONY: env build test demo bench clean

env:
	@bash tools/ensure-venv.sh

build: env
	@bash tools/build.sh

test: build
	$(RUN) -m pytest -q tests

demo: build
	$(RUN) examples/demo.py

bench: build
	$(RUN) benchmarks/run_all.py

clean:
	rm -rf build zorvex/*.so zorvex/integrations/*.so

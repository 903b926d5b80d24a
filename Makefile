# make run   - install what is missing, build, start Corvane in ./run on its embedded defaults
# make test  - install, build with sanitizers, start the test peers, run every test
# make bench - build optimised and run the benchmarks
# make soak  - build optimised and run the soak with its fault schedule (DURATION seconds, default 3600)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR ?= build/test
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_DIR ?= $(HOME)/.cache/corvane-ccache
export CCACHE_MAXSIZE ?= 8G

.PHONY: all deps deps-peers build build-test run test bench soak clean

all: build

deps:
	@bash scripts/install-deps.sh

deps-peers:
	@bash scripts/install-deps.sh --peers

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF

$(TEST_DIR)/build.ninja: | deps-peers
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_SHARED_LIBS=ON -DCORVANE_BENCH=OFF

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-test: deps-peers $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

run: build
	mkdir -p run
	cp -f $(RELEASE_DIR)/src/app/corvane run/corvane
	cd run && VELMORA_WD=$(CURDIR)/run DATABASE_TYPE=$${DATABASE_TYPE:-SQLite} ./corvane

test: build-test
	bash scripts/run-tests.sh $(TEST_DIR)

bench: deps-peers build
	bash scripts/run-bench.sh $(RELEASE_DIR)

DURATION ?= 3600
soak: deps-peers build
	python3 tests/soak/soak.py --binary $(RELEASE_DIR)/src/app/corvane \
	  --server $(RELEASE_DIR)/bench/modbus_collector/modbus_fast_server \
	  --seed $(RELEASE_DIR)/bench/soak/soak_seed --duration $(DURATION) $(SOAK_ARGS)

clean:
	rm -rf build

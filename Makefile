# Front door: make deps | build | test | demo | bench | clean
SHELL := /bin/bash
JOBS ?= $(shell nproc)

# Debian packages the build, the tests, the demo and the benchmarks need.
PACKAGES := build-essential cmake pkg-config git libgtest-dev libgmock-dev liblzma-dev \
            xz-utils libgtk-3-dev libdivsufsort-dev xvfb xauth xdotool imagemagick bsdiff \
            x11-utils openbox
PACKAGES += libsodium-dev minisign

.PHONY: deps build test demo bench clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

# Optimised programs at build/<name>.
CONFIGURE_OPTIMISED := cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DUPD_TESTS=OFF
build: deps
	$(CONFIGURE_OPTIMISED)
	cmake --build build -j $(JOBS)

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer in build/test. The
# window test also runs the optimised updater, so that is built first.
test: deps
	$(CONFIGURE_OPTIMISED)
	cmake --build build -j $(JOBS) --target updater
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DUPD_SANITIZE=ON -DUPD_BENCH=OFF \
	  -DUPD_OPTIMISED_UPDATER=$(CURDIR)/build/updater
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

demo: build
	@for d in demo/basic.sh demo/story.sh; do [ ! -f $$d ] || bash $$d || exit 1; done

bench: build
	@for b in build/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build

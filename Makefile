# Front door: make deps | build | test | demo | bench | fuzz | install | clean
SHELL := /bin/bash
JOBS ?= $(shell nproc)

# Debian packages the build, the tests, the demo and the benchmarks need.
PACKAGES := build-essential cmake pkg-config git libgtest-dev libgmock-dev liblzma-dev \
            xz-utils libgtk-3-dev libdivsufsort-dev xvfb xauth xdotool imagemagick bsdiff \
            x11-utils openbox strace
PACKAGES += libsodium-dev minisign nlohmann-json3-dev
PACKAGES += libcurl4-openssl-dev
PACKAGES += clang-14 libclang-rt-14-dev

.PHONY: deps build test demo bench fuzz install clean

PREFIX ?= /usr/local
PROGRAMS := updater upk mkupdate updiff upfetch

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
# window test also runs the optimised updater and the memory budget test the optimised
# mkupdate, so those are built first.
test: deps
	$(CONFIGURE_OPTIMISED)
	cmake --build build -j $(JOBS) --target updater mkupdate
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DUPD_SANITIZE=ON -DUPD_BENCH=OFF \
	  -DUPD_OPTIMISED_UPDATER=$(CURDIR)/build/updater
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

demo: build
	@for d in demo/basic.sh demo/story.sh; do [ ! -f $$d ] || bash $$d || exit 1; done

# The programs under $(PREFIX)/bin, their man pages under $(PREFIX)/share/man/man1 and the
# formats they read and write under $(PREFIX)/share/doc/updater.
install: build
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/share/man/man1 \
	  $(DESTDIR)$(PREFIX)/share/doc/updater
	install -m 0755 $(addprefix build/,$(PROGRAMS)) $(DESTDIR)$(PREFIX)/bin/
	install -m 0644 $(addprefix docs/man/,$(addsuffix .1,$(PROGRAMS))) \
	  $(DESTDIR)$(PREFIX)/share/man/man1/
	install -m 0644 docs/formats.md $(DESTDIR)$(PREFIX)/share/doc/updater/

bench: build
	@for b in build/bench_*; do [ -x "$$b" ] && "$$b"; done

# The libFuzzer targets, built with clang (ASan + UBSan) in build/fuzz, each run for FUZZ_SECONDS
# from its checked-in seeds; new inputs collect in build/fuzz/corpus/<name>, findings in
# build/fuzz/artifacts/<name>/. Fails when a target crashes, leaks, hangs or runs out of memory.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := archive xz_entry manifest patch strings updiff_apply
fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DUPD_FUZZ=ON -DUPD_TESTS=OFF -DUPD_BENCH=OFF
	cmake --build build/fuzz --target fuzzers -j $(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/artifacts/$$t; \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s"; \
	  build/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -max_len=8192 -close_fd_mask=2 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/artifacts/$$t/ build/fuzz/corpus/$$t fuzz/corpus/$$t \
	    > build/fuzz/$$t.log 2>&1 || { tail -40 build/fuzz/$$t.log; exit 1; }; \
	  grep -E '^#[0-9]+ +DONE' build/fuzz/$$t.log || true; \
	done

clean:
	rm -rf build

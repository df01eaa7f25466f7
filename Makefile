# The two set-up commands: `make run` starts the service, `make test` runs the whole suite.
# `make install` installs a release build for a deployment (PREFIX, DESTDIR; see the README).
# `make run FRIENDLINK_PORT=HOST:PORT FRIENDLINK_MYSQL_HOST=HOST:PORT` chooses the ports of a
# first run.
.PHONY: run test install

PREFIX ?= /usr/local

run:
	scripts/run.sh

test:
	scripts/test.sh

install:
	PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" scripts/install.sh

# The two set-up commands: `make run` starts the service, `make test` runs the whole suite.
.PHONY: run test

run:
	scripts/run.sh

test:
	scripts/test.sh

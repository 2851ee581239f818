"""One module per benchmark scenario, each with run(b) on the Bench."""

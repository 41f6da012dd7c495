#!/usr/bin/env python3
"""Reads a Prometheus text exposition on standard input with the Prometheus project's
own Python parser and prints every sample as JSON: {"name{label=value,...}": value}.
Label pairs are sorted by name, so the keys do not depend on the order served.
Exits non-zero when the text does not parse."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

samples = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    for sample in family.samples:
        labels = ",".join(f"{name}={value}" for name, value in sorted(sample.labels.items()))
        samples[f"{sample.name}{{{labels}}}"] = sample.value
json.dump(samples, sys.stdout)

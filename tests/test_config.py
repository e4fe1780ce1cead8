"""configure / get_config / reset_config: values, order of checks, messages."""

import re

import pytest

import quorvex

DEFAULTS = {
    "handle_pool_max_per_key": 64,
    "handle_pool_max_total": 2048,
    "io_worker_count": 0,
    "buffer_pool_max": 512,
    "buffer_size": 65536,
    "close_timeout_ms": 4000,
    "iocp_batch_size": 64,
    "io_uring_queue_depth": 256,
    "io_uring_sqpoll": False,
    "adaptive_batch": True,
    "adaptive_target_latency_us": 1000,
    "inline_budget": 128,
    "inline_budget_us": 500,
}


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise ZeroDivisionError("boom")


def test_defaults_in_order():
    config = quorvex.get_config()
    assert list(config.items()) == list(DEFAULTS.items())
    assert all(type(v) is type(DEFAULTS[k]) for k, v in config.items())


def test_configure_doc_lists_exactly_the_keys_get_config_returns():
    """help(quorvex.configure): one line per key, in get_config's order, with
    its type and its default."""
    documented = re.findall(r"^    (\w+) \((int|bool)\): .*\(.*default (\w+)",
                            quorvex.configure.__doc__, re.M)
    assert [key for key, _, _ in documented] == list(DEFAULTS)
    for key, kind, default in documented:
        assert type(DEFAULTS[key]).__name__ == kind, key
        assert default == str(DEFAULTS[key]), key


ACCEPTED = [
    ({"io_worker_count": 128}, {"io_worker_count": 128}),
    ({"io_worker_count": 0}, {"io_worker_count": 0}),
    ({"io_worker_count": True}, {"io_worker_count": 1}),
    ({"buffer_size": Index(131072)}, {"buffer_size": 131072}),
    ({"adaptive_batch": False}, {"adaptive_batch": False}),
    ({"inline_budget": 0}, {"inline_budget": 0}),
    ({"inline_budget": 65536}, {"inline_budget": 65536}),
    ({"inline_budget_us": 0}, {"inline_budget_us": 0}),
    ({"inline_budget_us": 100000}, {"inline_budget_us": 100000}),
    ({"io_uring_sqpoll": True}, {"io_uring_sqpoll": True}),
    ({"close_timeout_ms": 30000}, {"close_timeout_ms": 30000}),
    ({"handle_pool_max_per_key": 4096, "handle_pool_max_total": 8192},
     {"handle_pool_max_per_key": 4096, "handle_pool_max_total": 8192}),
    ({"buffer_pool_max": 2**64 - 1}, {"buffer_pool_max": 2**64 - 1}),
    ({"enable_debug_log": True, "nonsense": object()}, {}),
    ({}, {}),
]


@pytest.mark.parametrize("options,changes", ACCEPTED)
def test_accepted(options, changes):
    assert quorvex.configure(options) is None
    assert quorvex.get_config() == {**DEFAULTS, **changes}


REJECTED = [
    ({"io_worker_count": 129}, ValueError, "io_worker_count must be 0-128"),
    ({"io_worker_count": -1}, RuntimeError, None),
    ({"iocp_batch_size": 0}, ValueError, "iocp_batch_size must be 1-256"),
    ({"iocp_batch_size": 257}, ValueError, "iocp_batch_size must be 1-256"),
    ({"adaptive_target_latency_us": 0}, ValueError, "adaptive_target_latency_us must be 1-10000"),
    ({"adaptive_target_latency_us": 10001}, ValueError, "adaptive_target_latency_us must be 1-10000"),
    ({"inline_budget": 65537}, ValueError, "inline_budget must be 0-65536"),
    ({"inline_budget": -1}, RuntimeError, None),
    ({"inline_budget_us": 100001}, ValueError, "inline_budget_us must be 0-100000"),
    ({"inline_budget_us": 1.5}, RuntimeError, None),
    ({"adaptive_batch": 1}, RuntimeError, None),
    ({"io_uring_sqpoll": None}, RuntimeError, None),
    ({"close_timeout_ms": 0}, ValueError, "Invalid configuration"),
    ({"close_timeout_ms": 30001}, ValueError, "Invalid configuration"),
    ({"close_timeout_ms": 4294967296}, RuntimeError, None),
    ({"buffer_size": 0}, ValueError, "Invalid configuration"),
    ({"buffer_pool_max": 0}, ValueError, "Invalid configuration"),
    ({"io_uring_queue_depth": 5000}, ValueError, "Invalid configuration"),
    ({"handle_pool_max_per_key": 4096}, ValueError, "Invalid configuration"),
    ({"handle_pool_max_total": 0}, ValueError, "Invalid configuration"),
    ({"buffer_size": 1.5}, RuntimeError, None),
    ({"buffer_size": "4096"}, RuntimeError, None),
    ({"buffer_size": BadIndex()}, RuntimeError, None),
    ({"buffer_pool_max": 2**64}, RuntimeError, None),
    # per-key checks come before the whole-record check...
    ({"iocp_batch_size": 0, "buffer_size": 0}, ValueError, "iocp_batch_size must be 1-256"),
    # ...and keys are processed in a fixed order, whatever the dict's order
    ({"buffer_size": "x", "io_worker_count": 500}, ValueError, "io_worker_count must be 0-128"),
]


@pytest.mark.parametrize("options,error,message", REJECTED)
def test_rejected_leaves_record_unchanged(options, error, message):
    quorvex.configure({"buffer_size": 8192})
    before = quorvex.get_config()
    with pytest.raises(error) as info:
        quorvex.configure(options)
    if message is not None:
        assert str(info.value) == message
    assert quorvex.get_config() == before


def test_reset_restores_defaults():
    quorvex.configure({"io_worker_count": 4, "adaptive_batch": False, "buffer_size": 1})
    quorvex.reset_config()
    assert quorvex.get_config() == DEFAULTS


def test_configure_accepts_dict_subclass():
    class Options(dict):
        pass

    quorvex.configure(Options(buffer_size=4096))
    assert quorvex.get_config()["buffer_size"] == 4096

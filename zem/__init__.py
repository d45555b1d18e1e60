"""zem: dense numbering of hashable Python objects (see zem.alphabet)."""


def __getattr__(name: str) -> str:
    # Looked up on first use, so that importing zem.alphabet does not pay for
    # importlib.metadata. The installed metadata is the one source of the version.
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            value = version("zem-alphabet")
        except PackageNotFoundError:  # a source tree that was never installed
            value = "0+unknown"
        globals()["__version__"] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

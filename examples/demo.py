"""Shows what the installed velmora_client module offers."""

from importlib.metadata import version

import velmora_client


def main() -> None:
    extension = velmora_client._velmora_client
    print(f"module:    {velmora_client.__name__} {version('velmora_client')}")
    print(f"extension: {extension.__name__} ({extension.__file__})")
    print(f"doc:       {velmora_client.__doc__}")
    names = velmora_client.__all__
    print(f"public names ({len(names)}):")
    for name in names:
        print(f"  {name}: {type(getattr(velmora_client, name)).__name__}")


if __name__ == "__main__":
    main()

"""`bin/pdf2zh`: reports the engine this pack carries."""

import sys


def main():
    from pdf2zh import velmora_engine

    print("%s (revision %d)" % (velmora_engine.ENGINE_VERSION, velmora_engine.ENGINE_REVISION))
    return 0


if __name__ == "__main__":
    sys.exit(main())

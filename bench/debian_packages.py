"""Installs the Debian packages a bench script needs, through sudo when not root."""
import os
import subprocess


def missing(packages):
    """Those of `packages` dpkg does not hold installed."""
    return [p for p in packages if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True)
            .stdout != b"install ok installed"]


def install(packages):
    """apt-get installs `packages` (without their recommends); waits for another holder of
    dpkg's lock."""
    if not packages:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    apt = sudo + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-o", "DPkg::Lock::Timeout=600"]
    print("installing", " ".join(packages), flush=True)
    subprocess.run(apt + ["update", "-q"], check=False)
    subprocess.run(apt + ["install", "-y", "-q", "--no-install-recommends"] + list(packages), check=True)

"""The PEP 517 backend of pip install .: builds the module with CMake and packs a wheel.

No requirement from PyPI: only the standard library, CMake and Ninja. The wheel
holds the package tavi_lidar of the build tree (the extension, __init__.py,
__main__.py, the type stubs, py.typed) and the shared library libtavi_lidar
beside the extension, which finds it through its run path $ORIGIN.

The build directory is TAVI_LIDAR_PIP_BUILD_DIR (or the config setting
build-dir), by default build-pip/ in the source tree. A directory that is
configured already (with the Python bindings on) is built as it is, so that a
package or test build is reused; otherwise a Release build of the library and
the module alone is configured.
"""

import base64
import csv
import hashlib
import io
import os
import re
import subprocess
import sys
import sysconfig
import zipfile

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NAME = "tavi_lidar"


def _version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(tavi_lidar VERSION (\d+\.\d+\.\d+)", f.read())
    if not match:
        raise RuntimeError("tavi_lidar_backend: no project version in CMakeLists.txt")
    return match.group(1)


def _build_dir(config_settings):
    chosen = (config_settings or {}).get("build-dir") or os.environ.get("TAVI_LIDAR_PIP_BUILD_DIR")
    path = chosen or "build-pip"
    return path if os.path.isabs(path) else os.path.join(SOURCE_DIR, path)


def _run(command):
    print("tavi_lidar_backend: " + " ".join(command), flush=True)
    subprocess.run(command, check=True, cwd=SOURCE_DIR)


def _cache_value(build_dir, key):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    return None


def _build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        _run([
            "cmake", "-S", SOURCE_DIR, "-B", build_dir, "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG",
            "-DTAVI_LIDAR_BUILD_TESTS=OFF", "-DTAVI_LIDAR_BUILD_BENCHMARKS=OFF",
            "-DTAVI_LIDAR_BUILD_EXAMPLES=OFF", "-DTAVI_LIDAR_BUILD_TOOLS=OFF",
            "-DTAVI_LIDAR_BUILD_DDS=OFF", "-DTAVI_LIDAR_BUILD_PYTHON=ON",
            "-DTAVI_LIDAR_PYTHON=" + sys.executable,
        ])
    if _cache_value(build_dir, "TAVI_LIDAR_BUILD_PYTHON") not in ("ON", "TRUE", "1"):
        raise RuntimeError(f"tavi_lidar_backend: {build_dir} is configured without the Python bindings")
    jobs = os.environ.get("TAVI_LIDAR_JOBS") or str(os.cpu_count() or 1)
    _run(["cmake", "--build", build_dir, "--target", "tavi_lidar_python", "-j", jobs])


def _package_files(build_dir):
    """(name in the wheel, path on disk) of everything the wheel holds."""
    package_dir = os.path.join(build_dir, "python", NAME)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    extension = os.path.join(package_dir, "_native" + suffix)
    if not os.path.exists(extension):
        raise RuntimeError(
            f"tavi_lidar_backend: no {os.path.basename(extension)} in {package_dir}: the build "
            f"directory was configured for another interpreter than {sys.executable}")
    files = []
    for entry in sorted(os.listdir(package_dir)):
        path = os.path.join(package_dir, entry)
        if entry == "__pycache__" or not os.path.isfile(path):
            continue
        if entry.startswith("_native") and entry != "_native" + suffix:
            continue
        files.append((f"{NAME}/{entry}", path))
    # The shared library under its soname (the name the extension asks for).
    library_dir = os.path.join(build_dir, "src")
    sonames = [e for e in os.listdir(library_dir) if re.fullmatch(r"libtavi_lidar\.so\.\d+", e)]
    if len(sonames) != 1:
        raise RuntimeError(f"tavi_lidar_backend: no single libtavi_lidar.so.N in {library_dir}")
    files.append((f"{NAME}/{sonames[0]}", os.path.realpath(os.path.join(library_dir, sonames[0]))))
    return files


def _tag():
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return python, python, platform


def _metadata(version):
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {version}\n"
        "Summary: Control network-attached lidars and receive their scans\n"
        "Requires-Python: >=3.9\n"
        "Requires-Dist: numpy\n"
    )


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, f"sha256={digest}", str(len(data))]


# PEP 517 hooks


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = f"{NAME}-{_version()}.dist-info"
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    with open(os.path.join(metadata_directory, dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(_version()))
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    build_dir = _build_dir(config_settings)
    _build(build_dir)
    python, abi, platform = _tag()
    wheel_name = f"{NAME}-{version}-{python}-{abi}-{platform}.whl"
    dist_info = f"{NAME}-{version}.dist-info"
    record = []
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, path in _package_files(build_dir):
            with open(path, "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name)
            info.external_attr = (0o755 if name.endswith(".so") or ".so." in name else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            record.append(_record_line(name, data))
        generated = {
            "METADATA": _metadata(version),
            "WHEEL": (
                "Wheel-Version: 1.0\nGenerator: tavi_lidar_backend\nRoot-Is-Purelib: false\n"
                f"Tag: {python}-{abi}-{platform}\n"
            ),
            "top_level.txt": NAME + "\n",
        }
        for file_name, text in generated.items():
            data = text.encode()
            wheel.writestr(f"{dist_info}/{file_name}", data)
            record.append(_record_line(f"{dist_info}/{file_name}", data))
        record.append([f"{dist_info}/RECORD", "", ""])
        out = io.StringIO()
        csv.writer(out, lineterminator="\n").writerows(record)
        wheel.writestr(f"{dist_info}/RECORD", out.getvalue())
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    """The tracked sources (git ls-files) as a tar.gz."""
    import tarfile

    version = _version()
    base = f"{NAME}-{version}"
    files = subprocess.run(["git", "ls-files"], cwd=SOURCE_DIR, check=True, capture_output=True,
                           text=True).stdout.split()
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for rel in files:
            tar.add(os.path.join(SOURCE_DIR, rel), arcname=f"{base}/{rel}", recursive=False)
        data = _metadata(version).encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return name



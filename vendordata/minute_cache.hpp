// The minute-data cache of a module: one archive per kind under
// $TMP/velmora, its unpacked files under Minutes/<Kind>, the refresh of a
// kind from the vendor web service (`_DownloadTick`) and `GetTAKBar`, which
// refreshes before it asks the outside bar builder `kbar` for bars.
#pragma once

#include <pybind11/pybind11.h>

namespace toolkit::minute_cache {

namespace py = pybind11;

// _DownloadTick(kind): "0" without a login, else 1 (archive received and
// unpacked), 2 (nothing new) or -1 (download failed, after its message).
py::object download_tick(const py::dict& globals, const py::object& kind);

// GetTAKBar(...): the module's `_DownloadTick` with the kind in lower case,
// then what `kbar.getTAKBar` returns for the six arguments.
py::object get_ta_kbar(const py::dict& globals, const py::object& sdate, const py::object& edate,
                       const py::object& product, const py::object& kind, const py::object& dn,
                       const py::object& cycle);

}  // namespace toolkit::minute_cache

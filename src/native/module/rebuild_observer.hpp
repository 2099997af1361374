// Where the observer of rebuilds is kept: an entry of the interpreter's own dictionary, which
// `orna_models._rebuilds` writes and the stored-record steps of `orna_models.model` read. Neither
// module's namespace holds it, and no Python code can reach that dictionary.
#pragma once

namespace orna {

inline constexpr const char* rebuild_observer_key = "orna_models rebuild observer";

}  // namespace orna

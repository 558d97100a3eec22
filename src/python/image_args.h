// What the read and inspect calls share: loading an image named by a cid
// argument without the GIL, and the notes that say which image or record a
// failure concerned.
//
// Everything here needs the GIL, except where a function says it releases it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/digest.h"
#include "core/error.h"
#include "core/fs_tree.h"
#include "core/manifest.h"
#include "core/store.h"
#include "python/py.h"

namespace qv::py {

// Raises the core error of a failed manifest load with the note
// "no image {id} in store {root}" when the store holds no such blob, else
// "image {id} in store {root} does not load". Returns nullptr.
PyObject* raise_image_error(const QvStore& store, const Digest& id, const CoreError& error);

// Raises the core error with the note "{what} {digest} of image {id}". Returns nullptr.
PyObject* raise_record_error(const CoreError& error, std::string_view what, const Digest& digest, const Digest& id);

// parse_digest of the text, then get_manifest with the GIL released. nullopt
// with the exception set (and noted) on failure.
std::optional<Manifest> load_image(const QvStore& store, const Digest& id);
std::optional<Digest> digest_arg(std::string_view text);

// An OSError subclass (FileNotFoundError, IsADirectoryError) with its errno
// and message, as the interpreter raises them. Returns nullptr.
PyObject* raise_os_error(PyObject* type, int err, std::string_view message);

// A tree entry as a dict: path, kind, mode, size, then blob and link_target
// when present.
PyObject* entry_dict(const FsTreeEntry& e);

}  // namespace qv::py

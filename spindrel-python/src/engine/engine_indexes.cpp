// Index creation, creation options, session overrides, statistics, ANN
// warm-up and compaction.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-core/src/engine/ann_clusters.h"
#include "mirldb-core/src/records.h"
#include "mirldb-core/src/types.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/engine/engine_object.h"

namespace spindrel_py::engine {
namespace {

using mirldb::CoreError;
using mirldb::CoreIndexCreateOptions;
using mirldb::engine::CoreEngine;

// Shared by the lookups made in this part of the class, so a missing index gives the same message
// in each of them.
mirldb::CoreError index_not_found() { return CoreError::invalid_argument("index not found"); }

// A short form of `create_index_with_options`: the caller gives an id and two sizes, and fixed
// values fill the descriptive fields. Both end in the same engine call, which judges the sizes;
// nothing here checks them beyond their conversion to u64.
PyObject* create_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("create_index",
                                     {{"index_id"}, {"vector_dim"}, {"bit_width"}});
    auto taken = exclusive_args(self, signature, args, kwargs, to_str, to_u64, to_u64);
    if (!taken) return nullptr;
    auto& [access, index_id, vector_dim, bit_width] = *taken;

    CoreIndexCreateOptions options;
    options.index_id = std::string(index_id);
    // The one id serves in three fields: for "docs", `index_id`, `index_key` and `client_id_hash`
    // are all "docs". Keep this after the assignment of `index_id`, from which both copies are
    // made.
    options.index_key = options.index_id;
    options.client_id_hash = options.index_id;
    options.name = "mirldb-local";
    options.model = "native-core";
    options.provider = "native";
    options.task = "native-core";
    options.route_profile = "native-core";
    options.storage_profile = "native-core";
    options.vector_dim = vector_dim;
    options.bit_width = bit_width;
    return none_result(native_of(self).engine.create_index_with_options(std::move(options)));
  });
}

PyObject* create_index_with_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("create_index_with_options", {{"options_json"}});
    // The handle is entered before the JSON is converted, so a call from the wrong thread fails
    // for that reason even when its options are malformed.
    auto taken =
        exclusive_args(self, signature, args, kwargs, json_arg<CoreIndexCreateOptions>);
    if (!taken) return nullptr;
    // Bound by reference, so the move below takes the options out of `taken` without copying them,
    // while `access` keeps the borrow until the method returns.
    auto& [access, options] = *taken;
    return none_result(native_of(self).engine.create_index_with_options(std::move(options)));
  });
}

PyObject* index_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("index_options", {{"index_id"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str);
    if (!taken) return nullptr;
    auto& [access, index_id] = *taken;
    const CoreEngine& engine = native_of(self).engine;
    const auto found = engine.indexes.find(index_id);
    if (found == engine.indexes.end()) return failed(raise_core(index_not_found()));
    // Absent ANN and rescore parts, and their absent members, are left out.
    auto text = native_to_json(found->second.options);
    if (!text) return nullptr;
    // Hands the string's reference over to the caller; without the release, `text` would drop it
    // on return.
    return text->release();
  });
}

// None, or anything float() takes, narrowed to float (beyond its range: an
// infinity, which the engine refuses).
PyResult<std::optional<float>> to_optional_float(PyObject* object, std::string_view arg) {
  // None becomes an empty optional, which differs from 0.0: the first clears an override, the
  // second is passed to the engine as a value.
  if (object == Py_None) return std::nullopt;
  ASSIGN_OR_RETURN(double value, to_double(object, arg));
  return narrow_to_f32(value);
}

// Each call states both overrides, and None clears one rather than leaving it as it was. With
// `ann_nprobe` 8 and `rescore_oversample` None, nprobe becomes 8 and an earlier oversample is
// dropped. To change just one, pass the other's current value again.
PyObject* set_session_overrides(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("set_session_overrides",
                                     {{"index_id"}, {"ann_nprobe"}, {"rescore_oversample"}});
    auto taken = exclusive_args(self, signature, args, kwargs, to_str, to_optional_u64,
                                to_optional_float);
    if (!taken) return nullptr;
    auto& [access, index_id, nprobe, oversample] = *taken;

    CoreEngine& engine = native_of(self).engine;
    if (auto set = engine.set_session_overrides(index_id, nprobe, oversample); !set) {
      return failed(raise_core(set.error()));
    }
    Py_RETURN_NONE;
  });
}

PyObject* stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("stats", {{"index_id"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str);
    if (!taken) return nullptr;
    auto& [access, index_id] = *taken;
    const CoreEngine& engine = native_of(self).engine;
    // Lives outside the unlocked block because `json_result` creates Python objects and so must
    // run with the interpreter lock held.
    mirldb::CoreResult<mirldb::engine::CoreEngineStats> result;
    {
      // The shared borrow in `taken` outlasts this block, so the engine cannot be changed through
      // this handle while the statistics are gathered.
      ReleaseGil unlocked;
      result = engine.stats(index_id);
    }
    return json_result(std::move(result));
  });
}

// Enters with a shared borrow although it may build a cache, because it reaches the index through
// a const engine. The index lookup runs inside the unlocked block too, since it touches no Python
// object.
PyObject* ann_warm(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("ann_warm", {{"index_id"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str);
    if (!taken) return nullptr;
    auto& [access, index_id] = *taken;
    const CoreEngine& engine = native_of(self).engine;
    mirldb::CoreResult<bool> result;
    {
      ReleaseGil unlocked;
      // The inner lambda lets the missing-index case end early with a core error as its result.
      // Raising it there would be wrong, because the interpreter lock is released; it is raised
      // below instead.
      result = [&]() -> mirldb::CoreResult<bool> {
        const auto found = engine.indexes.find(index_id);
        if (found == engine.indexes.end()) return base::fail(index_not_found());
        return mirldb::engine::warm_ann(found->second);
      }();
    }
    if (!result) return failed(raise_core(result.error()));
    // False is a normal answer, not a failure: it means no cluster index is resident after
    // warming. Errors have already left through the line above.
    return PyBool_FromLong(*result);
  });
}

// Takes the exclusive borrow although the rewrite waits for the next persist, because marking the
// index for it already changes the engine.
PyObject* compact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("compact", {{"index_id"}});
    auto taken = exclusive_args(self, signature, args, kwargs, to_str);
    if (!taken) return nullptr;
    auto& [access, index_id] = *taken;
    return none_result(native_of(self).engine.compact(index_id));
  });
}

const PyMethodDef kIndexMethods[] = {
    {"create_index", with_keywords<create_index>(), kArgs,
     "create_index($self, index_id, vector_dim, bit_width)\n--\n\n"},
    {"create_index_with_options", with_keywords<create_index_with_options>(), kArgs,
     "create_index_with_options($self, options_json)\n--\n\n"},
    {"index_options", with_keywords<index_options>(), kArgs,
     "index_options($self, index_id)\n--\n\n"},
    {"set_session_overrides", with_keywords<set_session_overrides>(), kArgs,
     "set_session_overrides($self, index_id, ann_nprobe, rescore_oversample)\n--\n\n"
     "Sets query-time ANN nprobe and rescore oversample for this handle's lifetime only;\n"
     "None clears an override. They are never written into a state header or commit\n"
     "manifest."},
    {"stats", with_keywords<stats>(), kArgs, "stats($self, index_id)\n--\n\n"},
    {"ann_warm", with_keywords<ann_warm>(), kArgs,
     "ann_warm($self, index_id)\n--\n\n"
     "Builds the index's ANN cluster cache without issuing a query; returns whether a\n"
     "cluster index is resident after warming."},
    {"compact", with_keywords<compact>(), kArgs,
     "compact($self, index_id)\n--\n\n"
     "Schedules a full base rewrite of the index for the next persist; does not persist\n"
     "by itself."},
};

}  // namespace

// Returned without a closing sentinel, since `method_table` places more groups after this one and
// adds the sentinel itself.
std::span<const PyMethodDef> index_methods() { return kIndexMethods; }

}  // namespace spindrel_py::engine

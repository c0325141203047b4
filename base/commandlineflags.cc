// Old-style flags in Abseil's registry, lookups by name and address, validators, listings
// and the recorded command line.

#include "base/commandlineflags.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/flag.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "base/raw_logging.h"

namespace base {
namespace {

using absl::flags_internal::FlagOpFn;
using absl::flags_internal::PrivateHandleAccessor;

// Chooses the comparison in SameValue and the validator signature in InvokeValidator; kOpaque
// marks a type name matched by no entry of kTypes.
enum class ValueType { kBool, kInt32, kInt64, kUint64, kDouble, kString, kOpaque };

// The value of a flag whose type name is unknown: one byte with no text form.
struct OpaqueValue {
  char byte;
};

// Abseil's flag-operation callback for opaque flags; the address of the function-local `type_id`
// gives them a fast type id of their own.
void* OpaqueOps(absl::flags_internal::FlagOp op, const void* v1, void* v2, void*) {
  using absl::flags_internal::FlagOp;
  static const char type_id = 0;
  switch (op) {
    case FlagOp::kAlloc:
      return new OpaqueValue{};
    case FlagOp::kDelete:
      delete static_cast<OpaqueValue*>(v2);
      return nullptr;
    case FlagOp::kCopy:
    case FlagOp::kCopyConstruct:
      *static_cast<OpaqueValue*>(v2) = *static_cast<const OpaqueValue*>(v1);
      return nullptr;
    case FlagOp::kSizeof:
      // The size is handed back encoded in the pointer value, as Abseil reads it from kSizeof.
      return reinterpret_cast<void*>(sizeof(OpaqueValue));
    case FlagOp::kFastTypeId:
      return const_cast<char*>(&type_id);
    // Parse and unparse land here, so every text given to an opaque flag is refused and its value
    // prints as empty text.
    default:
      // No text conversion: parsing fails, unparsing leaves the text empty.
      return nullptr;
  }
}

struct TypeDescription {
  const char* name;
  ValueType type;
  FlagOpFn ops;
};

// Matched against the type name after its last ':', so "std::string" finds "string"; each entry's
// ops are Abseil's own for that C++ type.
constexpr TypeDescription kTypes[] = {
    {"bool", ValueType::kBool, &absl::flags_internal::FlagOps<bool>},
    {"int32", ValueType::kInt32, &absl::flags_internal::FlagOps<int32_t>},
    {"int64", ValueType::kInt64, &absl::flags_internal::FlagOps<int64_t>},
    {"uint64", ValueType::kUint64, &absl::flags_internal::FlagOps<uint64_t>},
    {"double", ValueType::kDouble, &absl::flags_internal::FlagOps<double>},
    {"string", ValueType::kString, &absl::flags_internal::FlagOps<std::string>},
};

// Compares two cells of a type; values of an opaque type always compare equal.
bool SameValue(ValueType type, const void* a, const void* b) {
  switch (type) {
    case ValueType::kBool:
      return *static_cast<const bool*>(a) == *static_cast<const bool*>(b);
    case ValueType::kInt32:
      return *static_cast<const int32_t*>(a) == *static_cast<const int32_t*>(b);
    case ValueType::kInt64:
      return *static_cast<const int64_t*>(a) == *static_cast<const int64_t*>(b);
    case ValueType::kUint64:
      return *static_cast<const uint64_t*>(a) == *static_cast<const uint64_t*>(b);
    case ValueType::kDouble:
      return *static_cast<const double*>(a) == *static_cast<const double*>(b);
    case ValueType::kString:
      return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    case ValueType::kOpaque:
      return true;
  }
  return true;
}

// Serializes the lazy creation of every flag's guard in Guard().
std::mutex data_guard_init_mutex;

// An old-style flag in Abseil's registry: its value and default live in the caller's variables,
// reached through `current_` and `default_`, and every read or change goes through the per-flag
// guard.
class CommandLineV1Flag final : public absl::CommandLineFlag {
 public:
  CommandLineV1Flag(const char* name, const char* help, const char* filename,
                    const TypeDescription& type, void* current, void* def)
      : name_(name),
        help_(help != nullptr ? help : ""),
        filename_(filename),
        type_(type),
        current_(current),
        default_(def) {}

  absl::string_view Name() const override { return name_; }
  std::string Filename() const override { return filename_; }
  std::string Help() const override { return help_; }
  std::string DefaultValue() const override {
    // Default and current values are unparsed under the guard; an opaque flag gives empty text.
    std::lock_guard<std::shared_mutex> lock(Guard());
    return Unparse(default_);
  }
  std::string CurrentValue() const override {
    std::lock_guard<std::shared_mutex> lock(Guard());
    return Unparse(current_);
  }

  const char* type_name() const { return type_.name; }
  void* current_storage() const { return current_; }

  bool IsModified() const {
    std::lock_guard<std::shared_mutex> lock(Guard());
    return modified_;
  }

  // Marks the flag modified when its variable was assigned directly.
  void CheckDirectAssignment() {
    std::lock_guard<std::shared_mutex> lock(Guard());
    CheckDirectAssignmentLocked();
  }

  bool HasValidator() const {
    std::lock_guard<std::shared_mutex> lock(Guard());
    return validator_ != nullptr;
  }

  bool SetValidator(void* fn) {
    std::lock_guard<std::shared_mutex> lock(Guard());
    return SetValidatorLocked(fn);
  }

  bool ValidateDefaultValue() const {
    std::lock_guard<std::shared_mutex> lock(Guard());
    return InvokeValidator(default_);
  }

 private:
  // A snapshot for SaveState: it owns a clone of the value, freed in its destructor, and Restore
  // hands it back to the flag.
  class V1FlagState : public absl::flags_internal::FlagStateInterface {
   public:
    V1FlagState(CommandLineV1Flag* flag, uint64_t counter, void* validator, bool modified,
                bool on_command_line, void* value, FlagOpFn ops)
        : flag_(flag),
          counter_(counter),
          validator_(validator),
          modified_(modified),
          on_command_line_(on_command_line),
          value_(value),
          ops_(ops) {}
    ~V1FlagState() override { absl::flags_internal::Delete(ops_, value_); }
    void Restore() const override { flag_->Restore(*this); }

   private:
    friend class CommandLineV1Flag;
    CommandLineV1Flag* flag_;
    uint64_t counter_;
    void* validator_;
    bool modified_;
    bool on_command_line_;
    void* value_;
    FlagOpFn ops_;
  };

  // Abseil calls this for every setting. The direct-assignment check comes first, so a variable
  // changed by hand counts as modified before SET_FLAG_IF_DEFAULT tests it.
  bool ParseFrom(absl::string_view value, absl::flags_internal::FlagSettingMode mode,
                 absl::flags_internal::ValueSource source, std::string& error) override {
    std::lock_guard<std::shared_mutex> lock(Guard());
    CheckDirectAssignmentLocked();
    switch (static_cast<int>(mode)) {
      case SET_FLAGS_VALUE:
        if (!TryParseLocked(current_, value, &error)) return false;
        modified_ = true;
        // Only a setting from the command line marks the flag as specified there; programmatic and
        // flag-file settings leave it as it was.
        if (source == absl::flags_internal::kCommandLine) on_command_line_ = true;
        return true;
      case SET_FLAG_IF_DEFAULT:
        // Already modified: the call succeeds without parsing, so even a bad value is not
        // reported.
        if (modified_) return true;
        if (!TryParseLocked(current_, value, &error)) return false;
        modified_ = true;
        return true;
      case SET_FLAGS_DEFAULT:
        // A new default also moves the current value while the flag is unmodified, and does not
        // itself mark it modified.
        if (!TryParseLocked(default_, value, &error)) return false;
        if (!modified_) absl::flags_internal::Copy(type_.ops, default_, current_);
        return true;
      // Any other mode value is accepted and changes nothing.
      default:
        return true;
    }
  }

  absl::flags_internal::FlagFastTypeId TypeId() const override {
    return absl::flags_internal::FastTypeId(type_.ops);
  }

  std::unique_ptr<absl::flags_internal::FlagStateInterface> SaveState() override {
    std::lock_guard<std::shared_mutex> lock(Guard());
    return std::make_unique<V1FlagState>(this, counter_, validator_, modified_, on_command_line_,
                                         absl::flags_internal::Clone(type_.ops, current_),
                                         type_.ops);
  }

  void Read(void* dst) const override {
    // Reads take a shared lock; every other access locks exclusively.
    std::shared_lock<std::shared_mutex> lock(Guard());
    absl::flags_internal::CopyConstruct(type_.ops, current_, dst);
  }

  bool IsSpecifiedOnCommandLine() const override {
    std::lock_guard<std::shared_mutex> lock(Guard());
    return on_command_line_;
  }

  // Parses into a scratch clone and runs the validator without touching the flag; the parse error
  // text is thrown away.
  bool ValidateInputValue(absl::string_view value) const override {
    std::lock_guard<std::shared_mutex> lock(Guard());
    void* clone = absl::flags_internal::Clone(type_.ops, default_);
    std::string error;
    const bool valid =
        absl::flags_internal::Parse(type_.ops, value, clone, &error) && InvokeValidator(clone);
    absl::flags_internal::Delete(type_.ops, clone);
    return valid;
  }

  // These flags skip Abseil's default-value round-trip check.
  void CheckDefaultValueParsingRoundtrip() const override {}

  // The guard is created on first use and never freed. The acquire load lets later calls skip the
  // global mutex; the release store makes the pointer visible to threads that see the flag set.
  std::shared_mutex& Guard() const {
    if (!guard_exists_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(data_guard_init_mutex);
      if (guard_ == nullptr) guard_ = new std::shared_mutex;
      guard_exists_.store(true, std::memory_order_release);
    }
    return *guard_;
  }

  std::string Unparse(const void* cell) const {
    return absl::flags_internal::Unparse(type_.ops, cell);
  }

  void CheckDirectAssignmentLocked() {
    if (!modified_ && !SameValue(type_.type, current_, default_)) modified_ = true;
  }

  // Parses into a clone of the default, so a failed parse or validation leaves `destination` as it
  // was. E.g. "abc" for int32 flag "port" gives "Illegal value 'abc' specified for int32 flag
  // 'port'", with "; " and Abseil's message appended when that is not empty; an opaque flag omits
  // the type name.
  bool TryParseLocked(void* destination, absl::string_view value, std::string* error) {
    void* clone = absl::flags_internal::Clone(type_.ops, default_);
    std::string parse_error;
    bool ok = false;
    if (!absl::flags_internal::Parse(type_.ops, value, clone, &parse_error)) {
      *error = absl::StrCat("Illegal value '", value, "' specified for",
                            type_.type == ValueType::kOpaque ? "" : " ",
                            type_.type == ValueType::kOpaque ? "" : type_.name, " flag '", name_,
                            "'", parse_error.empty() ? "" : "; ", parse_error);
    } else if (!InvokeValidator(clone)) {
      *error = absl::StrCat("Failed validation of new value '", Unparse(clone), "' for flag '",
                            name_, "'");
    } else {
      // The counter records every accepted change, so Restore can tell whether anything happened
      // since a save.
      ++counter_;
      absl::flags_internal::Copy(type_.ops, clone, destination);
      ok = true;
    }
    absl::flags_internal::Delete(type_.ops, clone);
    return ok;
  }

  // The validator is kept as void* and cast back to the signature for the flag's value type; it
  // sees the flag's name and the candidate value.
  bool InvokeValidator(const void* value) const {
    if (validator_ == nullptr) return true;
    switch (type_.type) {
      case ValueType::kBool:
        return reinterpret_cast<bool (*)(const char*, bool)>(validator_)(
            name_, *static_cast<const bool*>(value));
      case ValueType::kInt32:
        return reinterpret_cast<bool (*)(const char*, int32_t)>(validator_)(
            name_, *static_cast<const int32_t*>(value));
      case ValueType::kInt64:
        return reinterpret_cast<bool (*)(const char*, int64_t)>(validator_)(
            name_, *static_cast<const int64_t*>(value));
      case ValueType::kUint64:
        return reinterpret_cast<bool (*)(const char*, uint64_t)>(validator_)(
            name_, *static_cast<const uint64_t*>(value));
      case ValueType::kDouble:
        return reinterpret_cast<bool (*)(const char*, double)>(validator_)(
            name_, *static_cast<const double*>(value));
      case ValueType::kString:
        return reinterpret_cast<bool (*)(const char*, const std::string&)>(validator_)(
            name_, *static_cast<const std::string*>(value));
      case ValueType::kOpaque:
        // Reaching this with a validator set is fatal.
        break;
    }
    ABSL_INTERNAL_LOG(FATAL, absl::StrCat("Flag '", name_,
                                          "' of encapsulated type should not have a validator"));
    return false;
  }

  bool SetValidatorLocked(void* fn) {
    // Installing the same function again succeeds without counting as a change.
    if (fn == validator_) return true;
    // A second, different validator is refused; passing null clears the installed one.
    if (fn != nullptr && validator_ != nullptr) {
      ABSL_INTERNAL_LOG(WARNING, absl::StrCat("Ignoring SetValidator() for flag '", name_,
                                              "': validate-fn already registered"));
      return false;
    }
    ++counter_;
    validator_ = fn;
    return true;
  }

  // Puts back the saved modified and command-line marks, then the value and validator unless the
  // counter and value both match the save. The value comparison catches direct assignments, which
  // do not move the counter.
  void Restore(const V1FlagState& state) {
    {
      std::lock_guard<std::shared_mutex> lock(Guard());
      modified_ = state.modified_;
      on_command_line_ = state.on_command_line_;
      if (counter_ == state.counter_ && SameValue(type_.type, state.value_, current_)) return;
      absl::flags_internal::Copy(type_.ops, state.value_, current_);
      ++counter_;
      SetValidatorLocked(state.validator_);
    }
    // CurrentValue and ValidateInputValue lock the guard themselves, and std::shared_mutex may not
    // be locked twice by one thread, so the scope above must end first. A restored value that
    // fails validation is kept and only logged.
    const std::string value = CurrentValue();
    if (!ValidateInputValue(value)) {
      LOG(WARNING) << "Saved value " << value << " did not pass validation for flag " << name_;
    }
    LOG(INFO) << "Restore saved value of " << name_ << " to: " << value;
  }

  const char* name_;
  const char* help_;
  const char* filename_;
  // Points into kTypes or at FlagRegisterer's static kOpaque, both of which outlive the flag.
  const TypeDescription& type_;
  mutable std::shared_mutex* guard_ = nullptr;
  mutable std::atomic<bool> guard_exists_{false};
  bool modified_ = false;
  bool on_command_line_ = false;
  void* current_;
  void* default_;
  uint64_t counter_ = 0;
  void* validator_ = nullptr;
};

// Old-style flags by the address of their current value.
class FlagAddressIndex {
 public:
  static constexpr size_t kBuckets = 163;

  void Add(CommandLineV1Flag* flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CommandLineV1Flag*>& bucket = buckets_[BucketOf(flag->current_storage())];
    // When full, capacity grows by about a quarter, e.g. 8 to 10; for sizes 0 and 1 the rounding
    // changes nothing and push_back grows the vector itself.
    if (bucket.size() == bucket.capacity()) {
      bucket.reserve(static_cast<size_t>(std::lround(bucket.size() * 1.25)));
    }
    bucket.push_back(flag);
  }

  CommandLineV1Flag* Find(const void* address) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CommandLineV1Flag* flag : buckets_[BucketOf(address)]) {
      if (flag->current_storage() == address) return flag;
    }
    return nullptr;
  }

 private:
  // E.g. address 4096 falls in bucket 4096 % 163 = 21.
  static size_t BucketOf(const void* address) {
    return reinterpret_cast<uintptr_t>(address) % kBuckets;
  }

  std::mutex mutex_;
  std::vector<CommandLineV1Flag*> buckets_[kBuckets];
};

// Allocated once and never destroyed, so registrations made during static initialization or exit
// always find it.
FlagAddressIndex& GlobalFlagAddressToFlagMap() {
  static auto* index = new FlagAddressIndex;
  return *index;
}

// The address must be the `current_storage` given to FlagRegisterer; any other address is logged
// and refused.
bool AddFlagValidator(const void* address, void* fn) {
  CommandLineV1Flag* flag = GlobalFlagAddressToFlagMap().Find(address);
  if (flag == nullptr) {
    LOG(WARNING) << "Ignoring RegisterValidateFunction() for flag address " << address
                 << ": no flag found at that address";
    return false;
  }
  return flag->SetValidator(fn);
}

// Null for Abseil's typed flags, which are not CommandLineV1Flag.
CommandLineV1Flag* AsV1Flag(const absl::CommandLineFlag* flag) {
  return dynamic_cast<CommandLineV1Flag*>(const_cast<absl::CommandLineFlag*>(flag));
}

// The flag library registers typed flags that steer its own parsing. They are not the
// program's flags: lookups by name answer as for a name never registered, and the listing
// leaves them out.
bool IsFlagLibraryParsingFlag(const absl::CommandLineFlag& flag) {
  const absl::string_view name = flag.Name();
  // An old-style flag with one of these names still counts as the program's flag.
  return AsV1Flag(&flag) == nullptr &&
         (name == "flagfile" || name == "fromenv" || name == "tryfromenv" || name == "undefok");
}

absl::CommandLineFlag* FindProgramFlag(absl::string_view name) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  return flag != nullptr && !IsFlagLibraryParsingFlag(*flag) ? flag : nullptr;
}

void FillCommandLineFlagInfo(const absl::CommandLineFlag& flag, CommandLineFlagInfo* info) {
  CommandLineV1Flag* v1 = AsV1Flag(&flag);
  info->name = std::string(flag.Name());
  info->type = v1 != nullptr ? v1->type_name() : "";
  info->description = flag.Help();
  info->filename = CleanFileName(flag.Filename());
  if (v1 != nullptr) {
    // The direct-assignment check runs before IsModified, so a hand-assigned variable is listed as
    // not default.
    v1->CheckDirectAssignment();
    info->has_validator_fn = v1->HasValidator();
  } else {
    info->has_validator_fn = false;
  }
  info->current_value = flag.CurrentValue();
  info->default_value = flag.DefaultValue();
  info->is_default =
      v1 != nullptr ? !v1->IsModified() : info->current_value == info->default_value;
  info->flag_ptr = v1 != nullptr ? v1->current_storage() : nullptr;
}

// The recorded command line.
struct ArgvRecord {
  char* program_name = const_cast<char*>("UNKNOWN");
  bool program_name_owned = false;
  char* command_line = const_cast<char*>("");
  bool command_line_owned = false;
  std::vector<std::string>* arguments = nullptr;
  int32_t sum = 0;
  bool set_argv_ran = false;
};

ArgvRecord& Argv() {
  static auto* record = new ArgvRecord;
  return *record;
}

// A NUL-terminated heap copy, to be released with delete[].
char* HeapCopy(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace

// Only the first call records the command line; later calls to ResetArgv still replace it.
void SetArgv(int argc, const char** argv) {
  if (Argv().set_argv_ran) return;
  Argv().set_argv_ran = true;
  ResetArgv(argc, argv);
}

void ResetArgv(int argc, const char** argv) {
  ArgvRecord& record = Argv();
  // With argc 0 the program name becomes empty text, not "UNKNOWN".
  const std::string first = argc > 0 ? argv[0] : "";
  absl::flags_internal::SetProgramInvocationName(first);
  if (record.program_name_owned) delete[] record.program_name;
  record.program_name = HeapCopy(first);
  record.program_name_owned = true;
  if (record.arguments == nullptr) record.arguments = new std::vector<std::string>;
  record.arguments->assign(argv, argv + argc);
  std::string joined;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) joined += ' ';
    joined += argv[i];
  }
  if (record.command_line_owned) delete[] record.command_line;
  record.command_line = HeapCopy(joined);
  record.command_line_owned = true;
  int32_t sum = 0;
  // A sum of the bytes as signed char, e.g. "a b" gives 97 + 32 + 98 = 227; bytes above 127 lower
  // the sum.
  for (const char c : joined) sum += static_cast<signed char>(c);
  record.sum = sum;
}

const std::vector<std::string>& GetArgvs() {
  // Before any SetArgv this gives an empty list.
  if (Argv().arguments == nullptr) Argv().arguments = new std::vector<std::string>;
  return *Argv().arguments;
}

std::string GetArgv() { return Argv().command_line; }
const char* GetArgv0() { return Argv().program_name; }
const char* ProgramInvocationName() { return Argv().program_name; }

// E.g. "bin/tool" gives "tool"; a name without '/' is returned whole.
const char* ProgramInvocationShortName() {
  const char* slash = strrchr(Argv().program_name, '/');
  return slash != nullptr ? slash + 1 : Argv().program_name;
}

int32_t GetArgvSum() { return Argv().sum; }

bool SpecifiedOnCommandLine(absl::string_view name) {
  const absl::CommandLineFlag* flag = FindProgramFlag(name);
  // True only after a SET_FLAGS_VALUE setting whose source was the command line.
  return flag != nullptr && PrivateHandleAccessor::IsSpecifiedOnCommandLine(*flag);
}

namespace {
// The retired-flag object is heap-allocated and not freed here.
template <typename T>
void Retire(const char* name) {
  (new absl::flags_internal::RetiredFlag<T>)->Retire(name);
}
}  // namespace

void RetiredFlag_bool(const char* name) { Retire<bool>(name); }
void RetiredFlag_int32(const char* name) { Retire<int32_t>(name); }
void RetiredFlag_int64(const char* name) { Retire<int64_t>(name); }
void RetiredFlag_uint64(const char* name) { Retire<uint64_t>(name); }
void RetiredFlag_double(const char* name) { Retire<double>(name); }
void RetiredFlag_string(const char* name) { Retire<std::string>(name); }

// A typed flag has no validator in this layer's sense, so the answer is false.
bool CommandLineFlagHolder::HasValidatorFn() const {
  const CommandLineV1Flag* v1 = AsV1Flag(flag_);
  return v1 != nullptr && v1->HasValidator();
}

}  // namespace base

// Only the text after the last ':' of `type` is matched, so "base::int32" finds "int32". The flag
// object is never freed; it joins Abseil's registry and then the address index for
// RegisterFlagValidator.
FlagRegisterer::FlagRegisterer(const char* name, const char* type, const char* help,
                               const char* filename, void* current_storage,
                               void* default_storage) {
  absl::string_view type_name = type;
  const size_t colon = type_name.rfind(':');
  if (colon != absl::string_view::npos) type_name.remove_prefix(colon + 1);
  static constexpr base::TypeDescription kOpaque = {"", base::ValueType::kOpaque,
                                                    &base::OpaqueOps};
  const base::TypeDescription* description = &kOpaque;
  for (const base::TypeDescription& known : base::kTypes) {
    if (type_name == known.name) description = &known;
  }
  // An unknown type still registers, as opaque: every attempt to set it from text fails.
  if (description == &kOpaque) LOG(ERROR) << "Unknown flag type '" << type << "'";
  auto* flag = new base::CommandLineV1Flag(name, help, filename, *description, current_storage,
                                           default_storage);
  absl::flags_internal::RegisterCommandLineFlag(*flag, nullptr);
  base::GlobalFlagAddressToFlagMap().Add(flag);
}

std::string SetCommandLineOptionWithMode(absl::string_view name, absl::string_view value,
                                         FlagSettingMode mode) {
  absl::CommandLineFlag* flag = base::FindProgramFlag(name);
  // An unknown name, one of the flag library's parsing flags and a refused value all give the same
  // empty answer; the error text is dropped.
  if (flag == nullptr) return "";
  std::string error;
  if (!absl::flags_internal::PrivateHandleAccessor::ParseFrom(
          *flag, value, static_cast<absl::flags_internal::FlagSettingMode>(mode),
          absl::flags_internal::kProgrammaticChange, error)) {
    return "";
  }
  return absl::StrCat(flag->Name(), " set to ", flag->CurrentValue(), "\n");
}

std::string SetCommandLineOption(absl::string_view name, absl::string_view value) {
  return SetCommandLineOptionWithMode(name, value, SET_FLAGS_VALUE);
}

bool GetCommandLineFlagInfo(absl::string_view name, CommandLineFlagInfo* info) {
  if (info == nullptr) return false;
  const absl::CommandLineFlag* flag = base::FindProgramFlag(name);
  // Retired flags answer as if they did not exist.
  if (flag == nullptr || flag->IsRetired()) return false;
  base::FillCommandLineFlagInfo(*flag, info);
  return true;
}

CommandLineFlagInfo GetCommandLineFlagInfoOrDie(absl::string_view name) {
  CommandLineFlagInfo info;
  if (!GetCommandLineFlagInfo(name, &info)) {
    LOG(FATAL) << "Flag '" << name << "' does not exist";
  }
  return info;
}

void GetAllFlags(std::vector<CommandLineFlagInfo>* flags) {
  // Entries already in `flags` are kept and sorted along with the new ones.
  absl::flags_internal::ForEachFlag([flags](absl::CommandLineFlag& flag) {
    if (flag.IsRetired() || base::IsFlagLibraryParsingFlag(flag)) return;
    CommandLineFlagInfo info;
    base::FillCommandLineFlagInfo(flag, &info);
    flags->push_back(std::move(info));
  });
  std::sort(flags->begin(), flags->end(),
            [](const CommandLineFlagInfo& a, const CommandLineFlagInfo& b) {
              // Ordered by file name first, then by flag name within one file.
              return a.filename != b.filename ? a.filename < b.filename : a.name < b.name;
            });
}

std::string TheseCommandlineFlagsIntoString(const std::vector<CommandLineFlagInfo>& flags) {
  std::string out;
  for (const CommandLineFlagInfo& flag : flags) {
    // One line per entry in the given order, e.g. "--port=8080\n"; values are not quoted or
    // escaped.
    absl::StrAppend(&out, "--", flag.name, "=", flag.current_value, "\n");
  }
  return out;
}

std::string CommandlineFlagsIntoString() {
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  return TheseCommandlineFlagsIntoString(flags);
}

// Each overload takes the FLAGS_ variable of its type; the function is stored as void* and cast
// back in InvokeValidator by the type the flag was registered with, not by this overload's.
#define QM_REGISTER_FLAG_VALIDATOR_(type, value_arg)                               \
  bool RegisterFlagValidator(const type* flag, bool (*fn)(const char*, value_arg)) { \
    return base::AddFlagValidator(flag, reinterpret_cast<void*>(fn));               \
  }
QM_REGISTER_FLAG_VALIDATOR_(bool, bool)
QM_REGISTER_FLAG_VALIDATOR_(int32_t, int32_t)
QM_REGISTER_FLAG_VALIDATOR_(int64_t, int64_t)
QM_REGISTER_FLAG_VALIDATOR_(uint64_t, uint64_t)
QM_REGISTER_FLAG_VALIDATOR_(double, double)
QM_REGISTER_FLAG_VALIDATOR_(std::string, const std::string&)
#undef QM_REGISTER_FLAG_VALIDATOR_

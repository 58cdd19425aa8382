/*
 * Fills declared options from four sources in fixed precedence: command line, environment,
 * comma-separated JSON files, then the parameter store. Each lower source skips any option `IsSet`
 * already reports as set. The shared `OptionSet` holds the declared options (`formal`), the names
 * already set (`actual`) and the leftover arguments. `sources_` records which source gave each
 * option. `parse` first runs a trial pass (`collectBundles`) that fills `bundles_` with what each
 * source's selected bundles imply. The real pass then applies those implied settings next to their
 * source, so a source's own settings win over what its bundles imply.
 */
#include "config/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/text.hpp"
#include "config/config_file.hpp"
#include "log/format.hpp"

// The process environment, read by `environment()` only when `Environ` holds no override.
extern char** environ;

namespace hb::config {

// Created lazily by `ensureOptionSet`; every map and set here is ordered by option name, which
// fixes the order of `Visit`, `VisitAll` and every apply loop.
struct Config::OptionSet {
  std::map<std::string, Flag> formal;  // declared options, in lexical order
  std::set<std::string> actual;        // names of the options that are set
  std::vector<std::string> args;       // left over after the command line
};

namespace {

// Flushes both the C++ stream and the C stdio buffer so version and help text written through
// either reaches the output before the process ends.
void exitProcess(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace

// `Out` and `Exit` default to the real process; tests replace them to capture output and stop
// `exit` from ending the run.
Config::Config() : Out(&std::cout), Exit(exitProcess) {}
Config::~Config() = default;

// Built-ins are registered only once. `ConfigFile` and `ParameterStorePrefix` are passed as their
// own defaults, so `StringVar` leaves them unchanged and whatever they held becomes the declared
// default. "h" and "help" both bind `showHelp_`.
void Config::ensureOptionSet() {
  if (set_) return;
  set_ = std::make_unique<OptionSet>();
  StringVar(ConfigFile, "config-file", ConfigFile, "Read configuration from this array of files");
  StringVar(ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
            "Parameter store prefixes comma separated");
  BoolVar(showVersion_, "version", false, "Show version and exit");
  BoolVar(showBuildVersion_, "build-version", false, "Show build version and exit");
  BoolVar(showHelp_, "help", false, "Show this usage message");
  BoolVar(showHelp_, "h", false, "Show this usage message");
  BoolVar(showHelpJSON_, "help-json", false, "Show this usage message as JSON");
  hidden_.push_back("build-version");
  hidden_.push_back("h");
}

// Clears only the per-parse records; values and the `actual` set from earlier calls to `Set` or
// `Parse` remain.
void Config::Init() {
  ensureOptionSet();
  bundles_.clear();
  sources_.clear();
}

// Rejects a null value, a name starting with '-' or containing '=', and a duplicate name, each
// with `std::logic_error`. `DefValue` is the value's text at this moment: an int variable holding
// 7 records "7".
void Config::addBound(std::shared_ptr<hb::config::Value> value, const std::string& name, const std::string& usage) {
  if (!value) throw std::logic_error(hb::log::Sprintf("variable type not supported for option %s", name));
  if (name.starts_with("-")) throw std::logic_error(hb::log::Sprintf("flag %q begins with -", name));
  if (name.find('=') != std::string::npos) throw std::logic_error(hb::log::Sprintf("flag %q contains =", name));
  ensureOptionSet();
  if (set_->formal.contains(name)) throw std::logic_error("flag redefined: " + name);
  std::string def = value->String();
  set_->formal.emplace(name, Flag{name, usage, std::move(value), std::move(def)});
}

// Options are declared in name order because `Options` is a map; hidden and sensitive marks are
// added after each declaration succeeds.
void Config::AddMultiple(const Options& options) {
  for (const auto& [name, opt] : options) {
    Add(opt.VarPtr, name, opt.Usage);
    if (opt.Hidden) hidden_.push_back(name);
    if (opt.Sensitive) sensitive_.insert(name);
  }
}

void Config::Hide(const std::vector<std::string>& names) { hidden_.insert(hidden_.end(), names.begin(), names.end()); }

void Config::Sensitive(const std::vector<std::string>& names) { sensitive_.insert(names.begin(), names.end()); }

// ---- Declaring with the option set's own operations ----

bool* Config::Bool(const std::string& name, bool def, const std::string& usage) {
  // The new variable is kept alive in `owned_`, so the returned pointer stays valid as long as
  // this `Config`.
  bool* p = ownNew(def);
  BoolVar(*p, name, def, usage);
  return p;
}
void Config::BoolVar(bool& var, const std::string& name, bool def, const std::string& usage) {
  // Assigning the default before `Add` makes `addBound` record exactly `def` as `DefValue`.
  var = def;
  Add(var, name, usage);
}
int* Config::Int(const std::string& name, int def, const std::string& usage) {
  int* p = ownNew(def);
  IntVar(*p, name, def, usage);
  return p;
}
void Config::IntVar(int& var, const std::string& name, int def, const std::string& usage) {
  var = def;
  Add(var, name, usage);
}
std::int64_t* Config::Int64(const std::string& name, std::int64_t def, const std::string& usage) {
  std::int64_t* p = ownNew(def);
  Int64Var(*p, name, def, usage);
  return p;
}
void Config::Int64Var(std::int64_t& var, const std::string& name, std::int64_t def, const std::string& usage) {
  var = def;
  Add(var, name, usage);
}
unsigned* Config::Uint(const std::string& name, unsigned def, const std::string& usage) {
  unsigned* p = ownNew(def);
  UintVar(*p, name, def, usage);
  return p;
}
void Config::UintVar(unsigned& var, const std::string& name, unsigned def, const std::string& usage) {
  var = def;
  Add(var, name, usage);
}
std::uint64_t* Config::Uint64(const std::string& name, std::uint64_t def, const std::string& usage) {
  std::uint64_t* p = ownNew(def);
  Uint64Var(*p, name, def, usage);
  return p;
}
void Config::Uint64Var(std::uint64_t& var, const std::string& name, std::uint64_t def, const std::string& usage) {
  var = def;
  Add(var, name, usage);
}
double* Config::Float64(const std::string& name, double def, const std::string& usage) {
  double* p = ownNew(def);
  Float64Var(*p, name, def, usage);
  return p;
}
void Config::Float64Var(double& var, const std::string& name, double def, const std::string& usage) {
  var = def;
  Add(var, name, usage);
}
std::string* Config::String(const std::string& name, const std::string& def, const std::string& usage) {
  std::string* p = ownNew(def);
  StringVar(*p, name, def, usage);
  return p;
}
void Config::StringVar(std::string& var, const std::string& name, const std::string& def, const std::string& usage) {
  var = def;
  Add(var, name, usage);
}
std::chrono::nanoseconds* Config::Duration(const std::string& name, std::chrono::nanoseconds def,
                                           const std::string& usage) {
  std::chrono::nanoseconds* p = ownNew(def);
  DurationVar(*p, name, def, usage);
  return p;
}
void Config::DurationVar(std::chrono::nanoseconds& var, const std::string& name, std::chrono::nanoseconds def,
                         const std::string& usage) {
  var = def;
  Add(var, name, usage);
}
// The `Value` object is bound as it is, so the caller keeps it alive.
void Config::Var(hb::config::Value& value, const std::string& name, const std::string& usage) {
  Add(value, name, usage);
}

// ---- Looking up and setting ----

const Flag* Config::Lookup(const std::string& name) const {
  // No option has been declared yet, so there is nothing to find.
  if (!set_) return nullptr;
  const auto it = set_->formal.find(name);
  return it == set_->formal.end() ? nullptr : &it->second;
}

// Marks the option set even though no source is recorded, which makes every later source skip it.
hb::Error Config::Set(const std::string& name, const std::string& value) {
  ensureOptionSet();
  const auto it = set_->formal.find(name);
  if (it == set_->formal.end()) return hb::Error(hb::log::Sprintf("no such flag -%v", name));
  if (hb::Error err = it->second.Value->Set(value)) return err;
  set_->actual.insert(name);
  return {};
}

bool Config::IsSet(const std::string& name) const { return set_ && set_->actual.contains(name); }

std::string Config::Source(const std::string& name) const {
  const auto it = sources_.find(name);
  return it == sources_.end() ? "" : it->second;
}

// Walks the set names in lexical order; `at` cannot miss because only declared names are ever
// inserted into `actual`.
void Config::Visit(const std::function<void(const Flag&)>& fn) const {
  if (!set_) return;
  for (const std::string& name : set_->actual) fn(set_->formal.at(name));
}

void Config::VisitAll(const std::function<void(const Flag&)>& fn) const {
  if (!set_) return;
  for (const auto& [name, flag] : set_->formal) fn(flag);
}

const std::vector<std::string>& Config::Args() const {
  // A static empty list lets callers hold the reference even before any option exists.
  static const std::vector<std::string> none;
  return set_ ? set_->args : none;
}

// An index past the end yields an empty string rather than failing.
std::string Config::Arg(std::size_t i) const {
  const auto& args = Args();
  return i < args.size() ? args[i] : "";
}

// ---- Command line ----

hb::Error Config::parseArgs(const std::vector<std::string>& args) {
  // `parseOne` consumes options from the front of `set_->args`, so afterwards it holds exactly the
  // leftover arguments. The caller must have created `set_`.
  set_->args = args;
  bool more = true;
  while (more) {
    if (hb::Error err = parseOne(set_->args, more)) return err;
  }
  return {};
}

// Reads one option from the front of rest; more is false once reading stops.
hb::Error Config::parseOne(std::vector<std::string>& rest, bool& more) {
  // Trace for "-n 5 file": "-n" is removed, "5" is taken as its value, and the next call stops at
  // "file", leaving ["file"]. A lone "-" or any word not starting with '-' stops without consuming
  // anything.
  more = false;
  if (rest.empty()) return {};
  const std::string s = rest.front();
  if (s.size() < 2 || s[0] != '-') return {};
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      rest.erase(rest.begin());
      return {};
    }
  }
  std::string name = s.substr(minuses);
  // "---x", "-=x" and "--=x" are syntax errors; a single '-' and a double '-' are otherwise
  // equivalent.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return hb::Error(hb::log::Sprintf("bad flag syntax: %s", s));
  }
  rest.erase(rest.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first '=': "--name=a=b" gives name "name" and value "a=b". The search starts at
  // 1 because `name[0]` is already known not to be '='.
  if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  const auto it = set_->formal.find(name);
  if (it == set_->formal.end()) return hb::Error(hb::log::Sprintf("flag provided but not defined: -%s", name));
  hb::config::Value& v = *it->second.Value;
  // "-v false" sets v to true and leaves "false" as a leftover argument; only "-v=false" gives a
  // boolean an explicit value.
  if (v.IsBool()) {
    // A boolean never takes the next argument as its value.
    if (hasValue) {
      if (hb::Error err = v.Set(value)) {
        return hb::Error(hb::log::Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
      }
    } else if (hb::Error err = v.Set("true")) {
      return hb::Error(hb::log::Sprintf("invalid boolean flag %s: %v", name, err));
    }
  } else {
    // The next argument is taken even when it starts with '-', so "-n -5" sets n to "-5".
    if (!hasValue && !rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
      hasValue = true;
    }
    if (!hasValue) return hb::Error(hb::log::Sprintf("flag needs an argument: -%s", name));
    if (hb::Error err = v.Set(value)) {
      return hb::Error(hb::log::Sprintf("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  set_->actual.insert(name);
  more = true;
  return {};
}

// ---- Sources ----

std::vector<std::string> Config::environment() const {
  // A test-supplied environment fully replaces the process's own.
  if (Environ) return *Environ;
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// With `EnvPrefix` "HB", "HB_LOG_MAX_SIZE=5" becomes "log-max-size" = "5". Entries without '='
// after the prefix are skipped, only ASCII capitals are lowered, and when a name repeats, the
// later entry wins.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& environ) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& entry : environ) {
    if (!entry.starts_with(prefix)) continue;
    const std::size_t eq = entry.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

// Options already set keep their value. Every setting is tried; the result is
// the last failure met.
hb::Error Config::applyWithSource(const std::map<std::string, std::string>& settings, const std::string& source) {
  // Settings are tried in name order, so with two failures the one for the lexically later name is
  // returned. A source is recorded only when `Set` succeeds.
  hb::Error last;
  for (const auto& [name, text] : settings) {
    if (IsSet(name)) continue;
    if (hb::Error err = Set(name, text)) {
      last = err;
      continue;
    }
    sources_[name] = source;
  }
  return last;
}

// Only declared names are looked up, so unknown names in `settings` are dropped. A bundle already
// selected, or given a choice it lacks, contributes nothing. Direct settings are applied before
// implied ones, so in one call a direct setting beats what a bundle implies for the same option.
// Failures are ignored.
void Config::SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& settings) {
  ensureOptionSet();
  std::map<std::string, std::string> direct;
  std::map<std::string, std::string> implied;
  for (const auto& [name, flag] : set_->formal) {
    const auto it = settings.find(name);
    if (it == settings.end()) continue;
    if (auto* bundle = dynamic_cast<Bundle*>(flag.Value.get())) {
      // Selecting the bundle does not count as setting it: only what it
      // implies competes with the other sources.
      if (!bundle->Selected() && bundle->HasChoice(it->second)) {
        bundle->Set(it->second);
        for (auto& [k, v] : bundle->Implied()) implied[k] = v;
      }
      continue;
    }
    direct[name] = it->second;
  }
  applyWithSource(direct, source);
  applyWithSource(implied, source);
}

void Config::SetMultiple(const std::map<std::string, std::string>& settings) { SetMultipleWithSource("", settings); }

hb::Error Config::readConfigFiles() {
  // Default files may be missing; files a source named must exist.
  const bool mustOpen = IsSet("config-file");
  // Settings may change the option itself; the files are those named before.
  const std::string files = ConfigFile;
  // Each comma-separated path is read in list order, so an earlier file's setting wins over a
  // later file's for the same option, because the later one finds it set.
  text::Pieces paths(files, ',');
  for (std::string_view path; paths.Next(path);) {
    auto [settings, err] = ReadConfigFile(std::string(path), mustOpen);
    if (err) return err;
    // No settings came back for this path, so it is skipped.
    if (!settings) continue;
    for (const auto& [name, text] : *settings) {
      // Undeclared names in a file are ignored rather than reported, but the first rejected value
      // stops reading and fails.
      if (IsSet(name) || Lookup(name) == nullptr) continue;
      if (hb::Error setErr = Set(name, text)) return setErr;
      sources_[name] = kSourceCfgFile;
    }
  }
  return {};
}

// A bundle set in an earlier source is already in `collected` and is not attributed again to a
// later one. When two bundles in one source imply the same option, the lexically later bundle's
// value wins.
void Config::collect(const std::string& source, std::set<std::string>& collected) {
  for (const std::string& name : set_->actual) {
    auto* bundle = dynamic_cast<Bundle*>(set_->formal.at(name).Value.get());
    if (bundle == nullptr || collected.contains(name)) continue;
    collected.insert(name);
    for (auto& [k, v] : bundle->Implied()) bundles_[source][k] = v;
  }
}

// Learns which settings the bundles selected in each source imply, so that
// they can be applied just below that source. Which options are set, the
// leftover arguments, the file list and the sources are put back afterwards;
// values written here are written again by the real pass.
//
// The record of set options grows across the three sources within the pass,
// as it does in the real pass, so that a file member for an option the
// command line or the environment already set is skipped here as well.
hb::Error Config::collectBundles(const std::vector<std::string>& args, const std::string& source) {
  const std::set<std::string> savedActual = set_->actual;
  const std::vector<std::string> savedArgs = set_->args;
  const std::string savedConfigFile = ConfigFile;
  const std::map<std::string, std::string> savedSources = sources_;
  // Runs on both the success and the failure path. Other values written during the trial, such as
  // `ParameterStorePrefix` or the built-in switches, are not put back here.
  auto restore = [&] {
    set_->actual = savedActual;
    set_->args = savedArgs;
    ConfigFile = savedConfigFile;
    sources_ = savedSources;
  };

  std::set<std::string> collected;
  hb::Error err = parseArgs(args);
  if (!err) {
    collect(source, collected);
    // Environment failures are ignored, matching the real pass.
    applyWithSource(Normalize(environment()), kSourceEnviron);
    collect(kSourceEnviron, collected);
    if (!ConfigFile.empty()) err = readConfigFiles();
    if (!err) collect(kSourceCfgFile, collected);
  }
  restore();
  return err;
}

hb::Error Config::createParameterStoreClient() {
  // The client is made at most once and reused by later calls.
  if (psClient_) return {};
  if (!NewParameterStoreClient) return hb::Error("failed to create ssm client");
  auto [client, err] = NewParameterStoreClient();
  if (err) return err;
  // A factory that reports no error but yields no client is treated as a failure.
  if (!client) return hb::Error("failed to create ssm client");
  psClient_ = std::move(client);
  return {};
}

std::pair<std::map<std::string, std::string>, hb::Error> Config::ReadParameterStore(const std::string& prefixes) {
  // No prefixes means nothing to read and no client is needed.
  if (prefixes.empty()) return {};
  if (hb::Error err = createParameterStoreClient()) return {{}, err};
  return hb::config::ReadParameterStore(*psClient_, prefixes);
}

hb::Error Config::ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args, kSourceCmdline);
}

hb::Error Config::Parse(std::vector<std::string> args) { return parse(args, kSourceArgs); }

hb::Error Config::parse(const std::vector<std::string>& args, const std::string& source) {
  Init();
  // An '=' in the prefix could let it match across the NAME=value boundary of an environment
  // entry.
  if (EnvPrefix.find('=') != std::string::npos) {
    return hb::Error("invalid character in environment prefix: '='");
  }
  // The trial pass must run first so `bundles_` is filled before any real source is applied.
  if (hb::Error err = collectBundles(args, source)) return err;
  // The prefix here may already carry a value written during the trial pass, so a factory failure
  // ends `Parse` before any real source is applied.
  if (!ParameterStorePrefix.empty()) {
    if (hb::Error err = createParameterStoreClient()) return err;
  }
  // Returns a copy, or an empty map when that source selected no bundle.
  auto impliedBy = [this](const std::string& src) {
    const auto it = bundles_.find(src);
    return it == bundles_.end() ? std::map<std::string, std::string>{} : it->second;
  };

  // Command line, and just below it what its bundles imply.
  if (hb::Error err = applyWithSource(impliedBy(source), source)) return err;
  // Captures the text of options set before the command line is parsed, including what its bundles
  // imply, so the loop below can see which ones the command line actually changed. An option not
  // in this snapshot is compared with "", so one first set here to empty text gets no source
  // recorded.
  std::map<std::string, std::string> before;
  for (const std::string& name : set_->actual) before[name] = set_->formal.at(name).Value->String();
  if (hb::Error err = parseArgs(args)) return err;
  // An option given with the text it already had keeps its earlier source.
  for (const std::string& name : set_->actual) {
    const auto it = before.find(name);
    const std::string was = it == before.end() ? "" : it->second;
    if (set_->formal.at(name).Value->String() != was) sources_[name] = source;
  }

  // When `Exit` returns, as a test replacement may, `Parse` reports success without reading the
  // lower sources.
  if (showVersion_) {
    *Out << hb::log::Sprintf("%s version %v\n", Name, Version) << std::flush;
    Exit(0);
    return {};
  }
  if (showBuildVersion_) {
    *Out << BuildVersion << '\n' << std::flush;
    Exit(0);
    return {};
  }

  // Environment: names that match no option and rejected values are dropped.
  applyWithSource(Normalize(environment()), kSourceEnviron);
  if (hb::Error err = applyWithSource(impliedBy(kSourceEnviron), kSourceEnviron)) return err;

  // An empty list skips the files entirely.
  if (!ConfigFile.empty()) {
    if (hb::Error err = readConfigFiles()) return err;
  }
  if (hb::Error err = applyWithSource(impliedBy(kSourceCfgFile), kSourceCfgFile)) return err;

  auto [stored, err] = ReadParameterStore(ParameterStorePrefix);
  if (err) return err;
  // A failure to read the store ends `Parse`, but individual values the options reject are
  // dropped.
  applyWithSource(stored, kSourceAWSPS);

  // Help is handled after every source so the usage shows final values; JSON help takes priority
  // when both are set.
  if (showHelpJSON_) {
    UsageJSON(false, false);
    Exit(0);
    return {};
  }
  if (showHelp_) {
    Usage(false);
    Exit(0);
    return {};
  }
  return {};
}

CurrentOptions Config::CurrentConfig() {
  ensureOptionSet();
  CurrentOptions out;
  for (const auto& [name, flag] : set_->formal) {
    // `Source` is empty for options no source set; the sensitive mark is passed along for the
    // caller.
    out[name] = CurrentOption{flag.Value->String(), Source(name), sensitive_.contains(name)};
  }
  return out;
}

// A linear scan; names pushed twice into `hidden_` still match once.
bool Config::isHidden(const std::string& name) const {
  for (const std::string& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

}  // namespace hb::config

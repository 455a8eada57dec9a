// The power-cut model of a directory (see model.hpp).
#include "power/model.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "power/oplog.hpp"

namespace power {

namespace fs = std::filesystem;

namespace {

// Write-back is decided per 4096-byte page: each page of a file is either durable or as it was
// after one of the changes that touched it.
constexpr uint64_t kPage = 4096;
// Sentinel node index for a file sync whose inode the model does not know; sync_done makes nothing
// durable for it.
constexpr size_t kOutside = std::numeric_limits<size_t>::max();

// Reads the whole file as raw bytes; it is used both for a file's starting durable bytes and by
// read_tree.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads the fields of one record's payload in order.
class Fields {
 public:
  // Keeps a reference to `payload`, so the payload must outlive the reader; apply_record builds
  // one per record and drops it on return.
  explicit Fields(const std::string& payload) : p_(payload) {}
  // Copies eight bytes in host byte order; need throws before anything past the payload is read.
  uint64_t u64() {
    uint64_t v = 0;
    need(sizeof v);
    std::memcpy(&v, p_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  uint8_t u8() {
    need(1);
    return static_cast<uint8_t>(p_[at_++]);
  }
  // A field is a four-byte length and then that many bytes: length 3 followed by "a/b" returns
  // "a/b" and advances 7 bytes.
  std::string text() {
    uint32_t n = 0;
    need(sizeof n);
    std::memcpy(&n, p_.data() + at_, sizeof n);
    at_ += sizeof n;
    need(n);
    std::string s = p_.substr(at_, n);
    at_ += n;
    return s;
  }
  bool more() const { return at_ < p_.size(); }
  // Takes everything left in the payload; a Write record's data is the tail after its inode and
  // offset.
  std::string rest() {
    std::string s = p_.substr(at_);
    at_ = p_.size();
    return s;
  }

 private:
  void need(size_t n) const {
    if (at_ + n > p_.size()) throw std::runtime_error("operation log: short record");
  }
  const std::string& p_;
  size_t at_ = 0;
};

// Shared by the live entries, the durable entries and write_state's view: a target maps the name
// to that node, and none removes it (removing an absent name does nothing).
void set_entry(std::map<std::string, size_t>& entries, const std::string& name, std::optional<size_t> target) {
  if (target) {
    entries[name] = *target;
  } else {
    entries.erase(name);
  }
}

}  // namespace

// A node's index in nodes_ is its identity everywhere (entries, by_ino_, NameOp.dir); callers
// index nodes_ anew after this call, since push_back may move the vector.
size_t Model::add_node(bool dir, size_t tree) {
  nodes_.push_back(Node{});
  nodes_.back().dir = dir;
  nodes_.back().tree = tree;
  return nodes_.size() - 1;
}

// Records every file and directory found as already durable, setting both entries and
// durable_entries, and maps each inode to its node so later log records can find it.
void Model::read_into(const fs::path& top, size_t top_node, const std::set<std::string>& skip) {
  struct stat st {};
  if (::lstat(top.c_str(), &st) == 0) by_ino_[st.st_ino] = top_node;
  // Depth-first, each directory's entries read in one pass.
  std::vector<std::pair<fs::path, size_t>> todo{{top, top_node}};
  while (!todo.empty()) {
    const auto [path, node] = todo.back();
    todo.pop_back();
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
      const std::string name = entry.path().filename().string();
      // `skip` applies only to the names directly under `top`.
      if (node == top_node && skip.count(name)) continue;
      // An entry that cannot be stat'ed is left out.
      if (::lstat(entry.path().c_str(), &st) != 0) continue;
      const bool is_dir = S_ISDIR(st.st_mode);
      // Only directories and regular files are modelled; lstat does not follow symlinks, so they
      // are left out too.
      if (!is_dir && !S_ISREG(st.st_mode)) continue;
      // Every node below `top` shares the tree of `top`.
      const size_t child = add_node(is_dir, nodes_[top_node].tree);
      by_ino_[st.st_ino] = child;
      if (is_dir) {
        todo.emplace_back(entry.path(), child);
      } else {
        nodes_[child].durable = read_whole(entry.path());
      }
      nodes_[node].entries[name] = child;
      nodes_[node].durable_entries[name] = child;
    }
  }
}

// Node 0 is the root, on tree 0; mount i gets tree i + 1, which is how a syncfs record names it.
Model Model::from_directory(const fs::path& dir, const std::set<std::string>& skip, const std::vector<Mount>& mounts) {
  Model m;
  m.skip_ = skip;
  const size_t root = m.add_node(true, 0);
  m.read_into(dir, root, skip);
  for (size_t i = 0; i < mounts.size(); ++i) {
    const Mount& mount = mounts[i];
    // A mount name may not clash with a real entry, a skipped name or an earlier mount.
    if (m.nodes_[root].entries.count(mount.name) || skip.count(mount.name) || !m.mounts_.insert(mount.name).second) {
      throw std::runtime_error("power model: the name of mount " + mount.name + " is taken");
    }
    // The mount point itself is no entry of any file system: always there.
    const size_t top = m.add_node(true, i + 1);
    m.nodes_[root].entries[mount.name] = top;
    m.nodes_[root].durable_entries[mount.name] = top;
    // A mount's own tree is read with no skipped names.
    m.read_into(mount.dir, top, {});
  }
  return m;
}

// Empty components are dropped, so "d//f/" reads as "d/f". The walk uses the live entries,
// resolving paths as the program sees them: "d/f" gives (node of d, "f").
std::optional<std::pair<size_t, std::string>> Model::parent_of(const std::string& path) const {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.empty()) throw std::runtime_error("operation log: a name operation on the root itself");
  // The skip check comes before the mount check, so any path under a skipped name is ignored.
  if (skip_.count(parts.front())) return std::nullopt;
  if (parts.size() == 1 && mounts_.count(parts.front())) {
    throw std::runtime_error("operation log: a name operation on the mount point " + path);
  }
  size_t dir = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto found = nodes_[dir].entries.find(parts[i]);
    // Every component but the last must name an existing directory.
    if (found == nodes_[dir].entries.end() || !nodes_[found->second].dir) {
      throw std::runtime_error("operation log: no directory for " + path);
    }
    dir = found->second;
  }
  return std::make_pair(dir, parts.back());
}

// The change shows at once in the live view and waits in names_ until a sync covers it. Every
// caller passes `at` as the group, so both halves of a rename share one group.
void Model::name_op(uint64_t at, uint64_t group, size_t dir, const std::string& name, std::optional<size_t> target) {
  set_entry(nodes_[dir].entries, name, target);
  names_.push_back(NameOp{at, group, dir, name, target});
}

void Model::data_op(uint64_t ino, DataOp op) {
  const auto found = by_ino_.find(ino);
  // The reference stays valid because no node is added before it is used.
  if (found == by_ino_.end()) return;  // a file outside the model (a skipped name)
  Node& node = nodes_[found->second];
  if (node.dir) return;
  node.unsynced.push_back(std::move(op));
}

namespace {

// Write pads with zeros up to its end, then overwrites; Truncate sets the size exactly, even when
// that grows the file; Extend only grows it. For a 10-byte file, a 4-byte write at 8 resizes to 12
// and copies at 8.
void apply_op(std::string& bytes, const auto& op) {
  using K = std::remove_cvref_t<decltype(op.kind)>;
  switch (op.kind) {
    case K::Write:
      if (bytes.size() < op.offset + op.bytes.size()) bytes.resize(op.offset + op.bytes.size(), '\0');
      std::memcpy(bytes.data() + op.offset, op.bytes.data(), op.bytes.size());
      break;
    case K::Truncate:
      bytes.resize(op.size, '\0');
      break;
    case K::Extend:
      if (bytes.size() < op.size) bytes.resize(op.size, '\0');
      break;
  }
}

}  // namespace

// Only changes logged before the sync began become durable; later ones may have missed it. The
// scope is one node, one tree, or every tree when both are none.
void Model::sync_done(uint64_t begin) {
  const auto found = syncs_.find(begin);
  if (found == syncs_.end()) throw std::runtime_error("operation log: a sync that never began");
  const std::optional<size_t> only = found->second.node;
  const std::optional<size_t> tree = found->second.tree;
  syncs_.erase(found);
  if (only == kOutside) return;
  // For name operations the directory is tested, so an fsync of a directory's node makes its
  // entries durable.
  const auto covers = [&](size_t node) { return only ? *only == node : !tree || nodes_[node].tree == *tree; };
  for (size_t n = 0; n < nodes_.size(); ++n) {
    if (!covers(n) || nodes_[n].dir) continue;
    auto& ops = nodes_[n].unsynced;
    // unsynced is in log order, so the covered ops form a prefix: with ops at 100, 200 and 400 and
    // begin 300, the first two move into durable and 400 stays.
    const auto end = std::find_if(ops.begin(), ops.end(), [&](const DataOp& op) { return op.at >= begin; });
    for (auto op = ops.begin(); op != end; ++op) apply_op(nodes_[n].durable, *op);
    ops.erase(ops.begin(), end);
  }
  // Applies covered name operations in log order and keeps the rest, in their order.
  std::erase_if(names_, [&](const NameOp& op) {
    if (op.at >= begin || !covers(op.dir)) return false;
    set_entry(nodes_[op.dir].durable_entries, op.name, op.target);
    return true;
  });
}

void Model::apply_record(uint64_t at, uint8_t kind, const std::string& payload) {
  using powerlog::Kind;
  Fields f(payload);
  switch (static_cast<Kind>(kind)) {
    case Kind::Create:
    case Kind::Mkdir: {
      // The payload is the inode, then the path; the new node takes the tree of its parent
      // directory.
      const uint64_t ino = f.u64();
      const auto parent = parent_of(f.text());
      if (!parent) return;
      const size_t node = add_node(static_cast<Kind>(kind) == Kind::Mkdir, nodes_[parent->first].tree);
      by_ino_[ino] = node;
      name_op(at, at, parent->first, parent->second, node);
      return;
    }
    case Kind::Write: {
      DataOp op;
      op.kind = DataOp::Kind::Write;
      const uint64_t ino = f.u64();
      op.offset = f.u64();
      // The Write payload is the inode, the offset, then the data to its end.
      op.bytes = f.rest();
      op.at = at;
      data_op(ino, std::move(op));
      return;
    }
    case Kind::Truncate:
    case Kind::Extend: {
      DataOp op;
      op.kind = static_cast<Kind>(kind) == Kind::Truncate ? DataOp::Kind::Truncate : DataOp::Kind::Extend;
      const uint64_t ino = f.u64();
      op.size = f.u64();
      op.at = at;
      data_op(ino, std::move(op));
      return;
    }
    case Kind::Rename:
    case Kind::Link: {
      const std::string from_path = f.text();
      const std::string to_path = f.text();
      const auto from = parent_of(from_path);
      const auto to = parent_of(to_path);
      if (!from || !to) {
        // A rename or link must lie either wholly under skipped names or wholly outside them.
        if (from || to) throw std::runtime_error("operation log: a name moved across a skipped name: " + to_path);
        return;
      }
      // The source is found among the live entries.
      const auto target = nodes_[from->first].entries.find(from->second);
      if (target == nodes_[from->first].entries.end()) throw std::runtime_error("operation log: no file " + from_path);
      const size_t node = target->second;
      if (nodes_[from->first].tree != nodes_[to->first].tree) {
        throw std::runtime_error("operation log: a name moved across file systems: " + to_path);
      }
      // Rename removes the old name and then adds the new one with the same `at`, so the two
      // halves are adjacent in names_ and form one group; Link only adds.
      if (static_cast<Kind>(kind) == Kind::Rename) name_op(at, at, from->first, from->second, std::nullopt);
      name_op(at, at, to->first, to->second, node);
      return;
    }
    case Kind::Unlink: {
      // The node stays in nodes_ and by_ino_, so writes through a descriptor still open are still
      // recorded.
      const auto parent = parent_of(f.text());
      if (parent) name_op(at, at, parent->first, parent->second, std::nullopt);
      return;
    }
    case Kind::SyncBegin: {
      const uint64_t ino = f.u64();
      // File scope names an inode; any other scope may carry a tree byte, where kEveryTree or no
      // byte means every tree, and 0 up to the mount count is valid.
      const auto scope = static_cast<powerlog::Scope>(f.u8());
      PendingSync sync;
      if (scope == powerlog::Scope::File) {
        const auto found = by_ino_.find(ino);
        sync.node = found == by_ino_.end() ? kOutside : found->second;
      } else if (f.more()) {
        const uint8_t tree = f.u8();
        if (tree != powerlog::kEveryTree) {
          if (tree > mounts_.size()) throw std::runtime_error("operation log: a syncfs of an unknown tree");
          sync.tree = tree;
        }
      }
      // Keyed by the SyncBegin offset, which the matching SyncEnd carries.
      syncs_[at] = sync;
      return;
    }
    case Kind::SyncEnd:
      sync_done(f.u64());
      return;
  }
  // Reached only when the kind matches no case, since every case returns.
  throw std::runtime_error("operation log: unknown record kind " + std::to_string(kind));
}

// Resumes at at_. A record that starts before `until` is applied whole: a record from 40 to 70
// with `until` 50 is applied and leaves at_ at 70.
void Model::replay(const std::string& log, uint64_t until) {
  const uint64_t end = std::min<uint64_t>(until, log.size());
  while (at_ < end) {
    powerlog::Head head{};
    if (at_ + sizeof head > log.size()) throw std::runtime_error("operation log: cut inside a record head");
    std::memcpy(&head, log.data() + at_, sizeof head);
    if (head.magic != powerlog::kMagic) throw std::runtime_error("operation log: bad record at " + std::to_string(at_));
    if (at_ + sizeof head + head.size > log.size()) throw std::runtime_error("operation log: cut inside a record");
    apply_record(at_, head.kind, log.substr(at_ + sizeof head, head.size));
    at_ += sizeof head + head.size;
  }
}

// Counts file changes only; unsynced_names counts the name operations.
size_t Model::unsynced_changes() const {
  size_t n = 0;
  for (const Node& node : nodes_) n += node.unsynced.size();
  return n;
}

namespace {

// A file's bytes after write-back: its size as after a random one of its
// unsynced changes, and each page either durable or as after a random one of
// the changes that touched it.
std::string written_back(const std::string& durable, const auto& ops, std::mt19937_64& rng) {
  // With nothing unsynced the durable bytes are the answer and no random draw is taken.
  if (ops.empty()) return durable;
  using K = std::remove_cvref_t<decltype(ops.front().kind)>;
  // sizes[k] is the size after the first k changes. For 100 durable bytes, a 10-byte write at 200
  // and a truncate to 50, sizes is {100, 210, 50}.
  std::vector<uint64_t> sizes{durable.size()};
  for (const auto& op : ops) {
    const uint64_t prev = sizes.back();
    switch (op.kind) {
      case K::Write: sizes.push_back(std::max<uint64_t>(prev, op.offset + op.bytes.size())); break;
      case K::Truncate: sizes.push_back(op.size); break;
      case K::Extend: sizes.push_back(std::max(prev, op.size)); break;
    }
  }
  // How many changes' sizes reached the disk; 0 keeps the durable size.
  const size_t sized = std::uniform_int_distribution<size_t>(0, ops.size())(rng);
  const uint64_t size = sizes[sized];
  // A Write touches its own bytes; a size change touches the bytes between the old and new size,
  // so a truncate from 210 to 50 touches [50, 210).
  const auto touches = [&](size_t j, uint64_t lo, uint64_t hi) {  // op j (0-based) and bytes [lo, hi)
    const auto& op = ops[j];
    if (op.kind == K::Write) return op.offset < hi && op.offset + op.bytes.size() > lo;
    const uint64_t a = std::min(sizes[j], sizes[j + 1]), b = std::max(sizes[j], sizes[j + 1]);
    return a < hi && b > lo;
  };
  std::string out;
  out.reserve(size);
  for (uint64_t lo = 0; lo < size; lo += kPage) {
    const uint64_t hi = lo + kPage;
    // touching holds 1-based counts: version v is the page after the first v changes, and 0 is
    // durable.
    std::vector<size_t> touching;
    for (size_t j = 0; j < ops.size(); ++j) {
      if (touches(j, lo, hi)) touching.push_back(j + 1);
    }
    size_t version = 0;
    // Even a touched page stays durable half the time; otherwise one touching change is picked at
    // random.
    if (!touching.empty() && std::bernoulli_distribution(0.5)(rng)) {
      version = touching[std::uniform_int_distribution<size_t>(0, touching.size() - 1)(rng)];
    }
    std::string page = lo < durable.size() ? durable.substr(lo, kPage) : std::string();
    page.resize(kPage, '\0');
    for (size_t j = 0; j < version; ++j) {
      const auto& op = ops[j];
      if (op.kind == K::Write) {
        // The write is clipped to the page: at lo 4096, a 200-byte write at 4000 copies 104 bytes,
        // starting 96 bytes into its data.
        const uint64_t a = std::max(lo, op.offset), b = std::min(hi, op.offset + op.bytes.size());
        if (a < b) std::memcpy(page.data() + (a - lo), op.bytes.data() + (a - op.offset), b - a);
      } else if (op.kind == K::Truncate && op.size < hi && j < sized) {
        // A cut frees the file's blocks together with its new size (a
        // journalled file system completes or undoes both): a cut whose size
        // did not reach the disk left the data it would have cut.
        const uint64_t from = op.size > lo ? op.size - lo : 0;
        std::fill(page.begin() + static_cast<std::ptrdiff_t>(from), page.end(), '\0');
      }
    }
    out += page;
  }
  // Trims the zero padding of the last page to the chosen size.
  out.resize(size, '\0');
  return out;
}

}  // namespace

void Model::materialize(const fs::path& out, std::optional<uint64_t> seed,
                        const std::function<bool(const std::string&)>& drop) const {
  // A seed selects write-back with that seed; no seed selects the durable state.
  write_state(out, seed ? Mode::WriteBack : Mode::Durable, seed.value_or(0), drop);
}

void Model::materialize_all(const fs::path& out, const std::function<bool(const std::string&)>& drop) const {
  write_state(out, Mode::All, 0, drop);
}

void Model::write_state(const fs::path& out, Mode mode, uint64_t seed,
                        const std::function<bool(const std::string&)>& drop) const {
  std::mt19937_64 rng(seed);
  // The directories as the disk holds them.
  std::map<size_t, std::map<std::string, size_t>> view;
  // A directory's durable entries are copied on first use, so name operations change only the view
  // and leave the model untouched.
  const auto entries_of = [&](size_t dir) -> std::map<std::string, size_t>& {
    auto found = view.find(dir);
    if (found == view.end()) found = view.emplace(dir, nodes_[dir].durable_entries).first;
    return found->second;
  };
  if (mode != Mode::Durable) {
    size_t groups = 0;
    // Counts runs of equal group, so a rename counts once.
    for (size_t i = 0; i < names_.size(); ++i) groups += i == 0 || names_[i].group != names_[i - 1].group;
    // The two halves of a rename are adjacent and reach the disk together.
    const size_t reach = mode == Mode::All ? groups : std::uniform_int_distribution<size_t>(0, groups)(rng);
    size_t taken = 0;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (i == 0 || names_[i].group != names_[i - 1].group) {
        // With 3 groups and reach 1, the first group is applied and the loop stops at the first op
        // of the second.
        if (++taken > reach) break;
      }
      set_entry(entries_of(names_[i].dir), names_[i].name, names_[i].target);
    }
  }
  // Starting from the root, directories are reached only through entries in the view, so a name
  // under a directory whose own entry did not survive is never written.
  std::vector<std::pair<fs::path, size_t>> todo{{out, 0}};
  std::set<size_t> seen{0};
  while (!todo.empty()) {
    const auto [path, dir] = todo.back();
    todo.pop_back();
    // Entries come in sorted name order, so the random draws fall in the same order and one seed
    // always gives one state.
    for (const auto& [name, child] : std::map<std::string, size_t>(entries_of(dir))) {
      // `drop` is tested at every depth; a dropped directory takes its whole subtree with it.
      if (drop && drop(name)) continue;
      // This also stops a directory reachable by two names from being written twice.
      if (!seen.insert(child).second) continue;  // a second name of one file: written once
      const fs::path target = path / name;
      const Node& node = nodes_[child];
      if (node.dir) {
        fs::create_directory(target);
        todo.emplace_back(target, child);
      } else {
        std::string bytes = node.durable;
        if (mode == Mode::WriteBack) bytes = written_back(node.durable, node.unsynced, rng);
        if (mode == Mode::All) {
          // All replays every unsynced change, giving the bytes the program sees.
          for (const DataOp& op : node.unsynced) apply_op(bytes, op);
        }
        std::ofstream(target, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    }
  }
}

// Lists a directory in the shape write_state produces, for comparison: relative path to bytes,
// "<dir>" for directories. disable_recursion_pending keeps the walk out of a skipped or dropped
// directory.
std::map<std::string, std::string> read_tree(const fs::path& dir, const std::set<std::string>& skip,
                                             const std::function<bool(const std::string&)>& drop) {
  std::map<std::string, std::string> tree;
  for (auto walk = fs::recursive_directory_iterator(dir); walk != fs::recursive_directory_iterator(); ++walk) {
    const std::string name = walk->path().filename().string();
    if ((walk.depth() == 0 && skip.count(name)) || (drop && drop(name))) {
      walk.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(walk->path(), dir).string();
    tree[rel] = walk->is_directory() ? std::string("<dir>") : read_whole(walk->path());
  }
  return tree;
}

}  // namespace power

/*
 * Turns reply texts into typed records in two stages. parse_tree feeds the reader's events to
 * TreeBuilder, which builds a Node tree; decode_record then walks that tree by a field table and
 * fills the record. The same table also yields the JsonShape handed to the reader, so the names
 * checked for repetition and the names decoded cannot drift apart. Tables and shapes are
 * function-local statics, built on first use and shared by later calls. The first error at either
 * stage ends the decoding and is returned in place of a record.
 */
#include "services/api_records.h"

#include <functional>
#include <limits>
#include <vector>

namespace {

// A parsed JSON value that keeps every object member in document order,
// repeated keys included, so that a repeated field can be refused the way
// it arrived.
struct Node {
  // nlohmann reports a negative integer as signed and one without a minus sign as unsigned, so the
  // number readers must handle both kinds.
  enum class Kind { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;
  std::vector<Node> items;         // the elements, or the members' values
  std::vector<std::string> names;  // for an object: the name of each of `items`
};

// Names a kind for error texts. Both integer kinds read "integer", since the split is one of
// storage, not of JSON type.
std::string kind_name(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBoolean:
      return "boolean";
    case Node::Kind::kInteger:
    case Node::Kind::kUnsigned:
      return "integer";
    case Node::Kind::kFloat:
      return "floating point number";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "value";
}

// Plain JSON of a node; a repeated key keeps its last value.
json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return nullptr;
    case Node::Kind::kBoolean:
      return node.boolean;
    case Node::Kind::kInteger:
      return node.integer;
    case Node::Kind::kUnsigned:
      return node.unsigned_integer;
    case Node::Kind::kFloat:
      return node.floating;
    case Node::Kind::kString:
      return node.text;
    case Node::Kind::kArray: {
      json out = json::array();
      for (const auto& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Kind::kObject: {
      json out = json::object();
      // place() adds a name with each member's value, so names[i] belongs to items[i].
      for (std::size_t i = 0; i < node.items.size(); ++i) out[node.names[i]] = to_json(node.items[i]);
      return out;
    }
  }
  return nullptr;
}

// Builds a Node tree from nlohmann's SAX events.
class TreeBuilder : public JsonSaxTypes {
 public:

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node n;
    n.kind = Node::Kind::kBoolean;
    n.boolean = value;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t value) {
    Node n;
    n.kind = Node::Kind::kInteger;
    n.integer = value;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t value) {
    Node n;
    n.kind = Node::Kind::kUnsigned;
    n.unsigned_integer = value;
    return add(std::move(n));
  }
  bool number_float(number_float_t value, const string_t&) {
    Node n;
    n.kind = Node::Kind::kFloat;
    n.floating = value;
    return add(std::move(n));
  }
  bool string(string_t& value) {
    Node n;
    n.kind = Node::Kind::kString;
    // The SAX interface hands strings over by mutable reference, so the text can be moved out
    // instead of copied.
    n.text = std::move(value);
    return add(std::move(n));
  }
  // JSON text has no binary values; the SAX interface still demands this handler.
  bool binary(binary_t&) { return add(Node{}); }
  bool start_object(std::size_t) { return open(Node::Kind::kObject); }
  bool key(string_t& value) {
    // The name waits here until its value arrives. A nested object is placed, and so takes its own
    // name, before its first key overwrites this one.
    pending_key_ = std::move(value);
    return true;
  }
  bool end_object() {
    // The container already sits in its parent; only the pointer to it goes, which makes the
    // parent the innermost one again.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Node::Kind::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  Node& root() { return root_; }

 private:
  // Puts a node where the document has it, as the root when no container is open, else at the end
  // of the innermost one, and returns its final address so that open() can push it.
  Node* place(Node node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::kObject) parent.names.push_back(std::move(pending_key_));
    // Growing `items` may move the earlier siblings, but those are closed and no pointer on the
    // stack refers to them. Appending to any container but the innermost would leave stack_
    // dangling.
    parent.items.push_back(std::move(node));
    return &parent.items.back();
  }
  // True tells the reader to go on; the builder itself refuses nothing.
  bool add(Node node) {
    place(std::move(node));
    return true;
  }
  bool open(Node::Kind kind) {
    Node n;
    n.kind = kind;
    // The address must be that of the placed node, not of the local `n`, because the children are
    // added through it.
    stack_.push_back(place(std::move(n)));
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;  // open containers; only the innermost grows
  std::string pending_key_;
};

Result<Node> parse_tree(std::string_view text, const JsonShape& shape) {
  // The reading policy bounds the depth, which keeps the walks over the tree
  // shallow, and refuses a repeated field of the records in `shape`.
  TreeBuilder builder;
  if (auto read = read_json_events(text, builder, shape); !read) return std::move(read).take_error();
  // The move hands the whole tree over; without it every node would be copied.
  return std::move(builder.root());
}

// For a string where an i64 belongs this gives "invalid type: string, expected i64": the kind
// appears, the value does not.
std::string invalid_type(const Node& node, std::string_view expected) {
  return "invalid type: " + kind_name(node) + ", expected " + std::string(expected);
}

// Reads an integer that must fit `Int`; `name` only serves the error texts. For int32_t,
// 3000000000 arrives as unsigned, exceeds 2147483647 and is out of range, while 1.0 is a float and
// fails as an invalid type.
template <typename Int>
Result<Int> read_integer(const Node& node, std::string_view name) {
  const std::string out_of_range = "invalid value: integer out of range, expected " + std::string(name);
  if (node.kind == Node::Kind::kInteger) {
    if (node.integer < std::numeric_limits<Int>::min() || node.integer > std::numeric_limits<Int>::max())
      return fail(out_of_range);
    return static_cast<Int>(node.integer);
  }
  if (node.kind == Node::Kind::kUnsigned) {
    // The maximum is cast to unsigned, which loses nothing as it is positive; casting the value to
    // signed instead could turn a huge number negative and let it pass.
    if (node.unsigned_integer > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return fail(out_of_range);
    return static_cast<Int>(node.unsigned_integer);
  }
  return fail(invalid_type(node, name));
}

Result<std::string> read_text(const Node& node) {
  if (node.kind != Node::Kind::kString) return fail(invalid_type(node, "a string"));
  return node.text;
}

// Any integer but 0 reads as true, so 5 and -1 do too, while 1.0 fails for being a float.
Result<bool> read_bool_or_int(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kBoolean:
      return node.boolean;
    case Node::Kind::kInteger:
      return node.integer != 0;
    case Node::Kind::kUnsigned:
      // Keeps the accepted range that of int64_t: 9223372036854775807 is true, 9223372036854775808
      // fails.
      if (node.unsigned_integer > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail("expected integer 0 or 1");
      return node.unsigned_integer != 0;
    case Node::Kind::kFloat:
      return fail("expected integer 0 or 1");
    default:
      return fail(invalid_type(node, "boolean or integer"));
  }
}

// Stores a decoded value into `field`, or gives the decoder's error.
template <typename T, typename Field>
Result<void> store(Result<T> decoded, Field& field) {
  // On an error the field keeps the value it had.
  if (!decoded) return std::move(decoded).take_error();
  field = std::move(decoded).value();
  return {};
}

// An optional field: null (or absence) leaves it absent.
template <typename T, typename Read>
Result<void> store_optional(const Node& node, std::optional<T>& field, Read read) {
  // Only an explicit null gets here. For an absent member decode_record never calls the decoder,
  // and the field stays empty from the record's initialisation.
  if (node.kind == Node::Kind::kNull) {
    field.reset();
    return {};
  }
  return store(read(node), field);
}

// One row of a record's table, tying a JSON name to the code that stores its value.
template <typename Record>
struct Field {
  const char* name;
  // Applies to the object form only; in the array form every field needs its element.
  bool required;
  std::function<Result<void>(const Node&, Record&)> decode;
  JsonShape value = {};  // what the decoder reads of the value
};

// The order of the rows is part of the format: it gives each field its position in the array form,
// so moving or inserting a row changes how arrays are read.
template <typename Record>
using FieldTable = std::vector<Field<Record>>;

// Lists the table's names for the reader, each with the shape of its value, so that repeated
// fields are also refused inside a nested record.
template <typename Record>
JsonShape record_shape(const FieldTable<Record>& fields) {
  JsonShape shape;
  for (const auto& field : fields) shape.fields.push_back({field.name, field.value});
  return shape;
}

// The shared decoding of every record: an object by names, or an array in
// declared order; `record_name` is e.g. "struct BalanceData".
template <typename Record>
Result<Record> decode_record(const Node& node, const FieldTable<Record>& fields, std::string_view record_name) {
  // Value-initialised, so that fields the input leaves out hold their defaults.
  Record record{};
  if (node.kind == Node::Kind::kObject) {
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t member = 0; member < node.items.size(); ++member) {
      const std::string& key = node.names[member];
      const Node& value = node.items[member];
      // A key that matches no row runs through this loop without effect, which is how unknown
      // members are ignored.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // The reading policy has refused a field given twice.
        if (key != fields[i].name) continue;
        // Marked before decoding: a required field given as null counts as present and fails with
        // its decoder's type error, not as missing.
        seen[i] = true;
        if (auto decoded = fields[i].decode(value, record); !decoded) return fail(decoded.error());
        break;
      }
    }
    // Runs after all members are decoded, so a bad value is reported ahead of a missing field. Of
    // several missing fields the first in table order is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) return fail("missing field `" + std::string(fields[i].name) + "`");
    }
    return record;
  }
  if (node.kind == Node::Kind::kArray) {
    // Optional fields count too and are written as null when empty. Four elements for BalanceData
    // give "invalid length 4, expected struct BalanceData with 6 elements".
    if (node.items.size() != fields.size()) {
      return fail("invalid length " + std::to_string(node.items.size()) + ", expected " + std::string(record_name) +
                  " with " + std::to_string(fields.size()) + " elements");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto decoded = fields[i].decode(node.items[i], record); !decoded) return fail(decoded.error());
    }
    return record;
  }
  return fail(invalid_type(node, record_name));
}

// The static table is built once, on the first call, and lives until the process ends, so callers
// may keep the reference.
const FieldTable<BalanceData>& balance_fields() {
  static const FieldTable<BalanceData> table = {
      {"balance", true, [](const Node& n, BalanceData& r) { return store(read_integer<int64_t>(n, "i64"), r.balance); }},
      {"getuncountedfee", true,
       [](const Node& n, BalanceData& r) { return store(read_integer<int64_t>(n, "i64"), r.getuncountedfee); }},
      {"isoverdue", true, [](const Node& n, BalanceData& r) { return store(read_bool_or_int(n), r.isoverdue); }},
      {"single_client_maximum_concurrent_quantity", true,
       [](const Node& n, BalanceData& r) {
         return store(read_integer<int32_t>(n, "i32"), r.single_client_maximum_concurrent_quantity);
       }},
      {"serverlessurl_for_version", false,
       [](const Node& n, BalanceData& r) { return store_optional(n, r.serverlessurl_for_version, read_text); }},
      {"serverlessurl", false,
       [](const Node& n, BalanceData& r) { return store_optional(n, r.serverlessurl, read_text); }},
  };
  return table;
}

Result<int32_t> read_i32(const Node& n) { return read_integer<int32_t>(n, "i32"); }

const FieldTable<UserData>& user_fields() {
  static const FieldTable<UserData> table = {
      {"userid", true,
       [](const Node& n, UserData& r) {
         // Takes any kind, null included, and cannot fail; `userid` being required only means that
         // the member must be there.
         r.userid = to_json(n);
         return Result<void>{};
       }},
      {"email", true, [](const Node& n, UserData& r) { return store(read_text(n), r.email); }},
      {"selectpagesize", false, [](const Node& n, UserData& r) { return store_optional(n, r.selectpagesize, read_i32); }},
      {"enorcn", false, [](const Node& n, UserData& r) { return store_optional(n, r.enorcn, read_i32); }},
      {"gettyornormal", false, [](const Node& n, UserData& r) { return store_optional(n, r.gettyornormal, read_i32); }},
      {"keywordsorprompt", false,
       [](const Node& n, UserData& r) { return store_optional(n, r.keywordsorprompt, read_i32); }},
      {"workingDirectory", false,
       [](const Node& n, UserData& r) { return store_optional(n, r.workingDirectory, read_text); }},
  };
  return table;
}

// Serves both as the decoder of a bare record and as that of `data` inside an envelope.
Result<BalanceData> read_balance(const Node& n) {
  return decode_record(n, balance_fields(), "struct BalanceData");
}
Result<UserData> read_user(const Node& n) { return decode_record(n, user_fields(), "struct UserData"); }
Result<json> read_any(const Node& n) { return to_json(n); }

// Builds the envelope's table around a decoder for `data`. The row's lambda captures `read_data`
// by copy because the table outlives this call. A null `data` is caught by store_optional before
// `read_data` runs, so even with json as Data it ends up absent, not as a JSON null.
template <typename Data>
FieldTable<ApiResponse<Data>> response_fields(std::function<Result<Data>(const Node&)> read_data,
                                              JsonShape data_shape) {
  using R = ApiResponse<Data>;
  return {
      {"status", true, [](const Node& n, R& r) { return store(read_i32(n), r.status); }},
      {"message", true, [](const Node& n, R& r) { return store(read_text(n), r.message); }},
      {"data", false, [read_data](const Node& n, R& r) { return store_optional(n, r.data, read_data); },
       std::move(data_shape)},
  };
}

// The "user" row carries the shape of UserData, which extends the check for repeated fields to the
// nested object.
const FieldTable<LoginResponse>& login_fields() {
  static const FieldTable<LoginResponse> table = {
      {"token", true, [](const Node& n, LoginResponse& r) { return store(read_text(n), r.token); }},
      {"user", true, [](const Node& n, LoginResponse& r) { return store(read_user(n), r.user); },
       record_shape(user_fields())},
  };
  return table;
}

// The tree lives only for this call, so `decode` must return a record that owns its data;
// read_text and to_json copy for that reason.
template <typename Record, typename Decode>
Result<Record> decode_text(std::string_view text, const JsonShape& shape, Decode decode) {
  auto tree = parse_tree(text, shape);
  if (!tree) return std::move(tree).take_error();
  return decode(tree.value());
}

}  // namespace

Result<ApiResponse<BalanceData>> decode_balance_response(std::string_view text) {
  static const auto fields = response_fields<BalanceData>(read_balance, record_shape(balance_fields()));
  // Must follow `fields`, from which it is derived. Both are static, so the lambda below uses
  // `fields` without capturing it.
  static const auto shape = record_shape(fields);
  return decode_text<ApiResponse<BalanceData>>(
      text, shape, [](const Node& n) { return decode_record(n, fields, "struct ApiResponse"); });
}

Result<ApiResponse<json>> decode_api_response(std::string_view text) {
  // The empty shape names no fields within `data`, which read_any takes whatever its kind.
  static const auto fields = response_fields<json>(read_any, JsonShape{});
  static const auto shape = record_shape(fields);
  return decode_text<ApiResponse<json>>(
      text, shape, [](const Node& n) { return decode_record(n, fields, "struct ApiResponse"); });
}

Result<LoginResponse> decode_login_response(std::string_view text) {
  static const auto shape = record_shape(login_fields());
  return decode_text<LoginResponse>(
      text, shape, [](const Node& n) { return decode_record(n, login_fields(), "struct LoginResponse"); });
}

// Reads the record alone, without the status and message envelope.
Result<BalanceData> decode_balance_data(std::string_view text) {
  static const auto shape = record_shape(balance_fields());
  return decode_text<BalanceData>(text, shape, read_balance);
}

Result<UserData> decode_user_data(std::string_view text) {
  static const auto shape = record_shape(user_fields());
  return decode_text<UserData>(text, shape, read_user);
}

std::string user_id_text(const json& userid) {
  if (userid.is_string()) return userid.get<std::string>();
  // Must come before the is_number_integer test, which is also true for unsigned numbers:
  // get<int64_t> would turn 9223372036854775808 into a negative id, where this branch gives the
  // empty text.
  if (userid.is_number_unsigned()) {
    const auto value = userid.get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {};
    return std::to_string(value);
  }
  if (userid.is_number_integer()) return std::to_string(userid.get<int64_t>());
  return {};
}

// Wraps the value in a single Node so that read_bool_or_int decides here as it does for a record's
// field. Only booleans and integers need their value copied; the other kinds are refused by kind
// alone.
Result<bool> deserialize_bool_or_int(const json& value) {
  Node node;
  switch (value.type()) {
    case json::value_t::boolean:
      node.kind = Node::Kind::kBoolean;
      node.boolean = value.get<bool>();
      break;
    case json::value_t::number_integer:
      node.kind = Node::Kind::kInteger;
      node.integer = value.get<int64_t>();
      break;
    case json::value_t::number_unsigned:
      node.kind = Node::Kind::kUnsigned;
      node.unsigned_integer = value.get<uint64_t>();
      break;
    case json::value_t::number_float:
      node.kind = Node::Kind::kFloat;
      break;
    case json::value_t::string:
      node.kind = Node::Kind::kString;
      break;
    case json::value_t::array:
      node.kind = Node::Kind::kArray;
      break;
    case json::value_t::object:
      node.kind = Node::Kind::kObject;
      break;
    // Null, and the kinds JSON text cannot express, stay kNull and fail as "invalid type: null,
    // expected boolean or integer".
    default:
      break;
  }
  return read_bool_or_int(node);
}

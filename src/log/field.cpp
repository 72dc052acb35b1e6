/*
 * Packs the key and value of one log field into a small tagged Field, and later writes that Field
 * out through an encoder. The builder functions set the type and store the value in integer, aux
 * or the union member that goes with that type; Field::AddTo reads the same slots back and calls
 * the matching encoder method. The type alone tells which union member is live, so a builder and
 * its case in AddTo or AddScalarTo have to change together. Values held by pointer are read only
 * when AddTo runs, so they have to live until then.
 */
#include "log/field.h"

#include <bit>
#include <string>

namespace kavrel::log {
namespace {

// Leaves integer and aux at 0 and the union holding an empty text. A builder that needs ptr or
// imag assigns it afterwards, which makes that member the live one.
Field Make(FieldType type, std::string_view key) {
  Field f;
  f.type = type;
  f.key = key;
  return f;
}

// Lets a borrowed run of strings go through AddArray like any other marshaler. It holds only a
// span, so no string is copied to build it. An empty span appends nothing and still succeeds,
// which leaves an empty array.
class StringsMarshaler final : public ArrayMarshaler {
 public:
  explicit StringsMarshaler(std::span<const std::string> v) : v_(v) {}
  platform::Status MarshalLogArray(ArrayEncoder& enc) const override {
    for (const auto& s : v_) enc.AppendString(s);
    return {};
  }

 private:
  std::span<const std::string> v_;
};

class IntsMarshaler final : public ArrayMarshaler {
 public:
  explicit IntsMarshaler(std::span<const int64_t> v) : v_(v) {}
  platform::Status MarshalLogArray(ArrayEncoder& enc) const override {
    for (int64_t i : v_) enc.AppendInt64(i);
    return {};
  }

 private:
  std::span<const int64_t> v_;
};

// Turns a failed status into an ordinary text field, so the record still goes out and shows what
// went wrong. A failure under the key "user" is written as "userError"; success writes nothing.
void ReportFailure(ObjectEncoder& enc, std::string_view key, const platform::Status& st) {
  if (st.ok()) return;
  std::string error_key(key);
  error_key += "Error";
  enc.AddString(error_key, st.error().Message());
}

// Adds a field holding a truth value, number, text, duration or time; any
// other type is left to Field::AddTo.
void AddScalarTo(const Field& f, ObjectEncoder& enc) {
  switch (f.type) {
    case FieldType::kBool:
      enc.AddBool(f.key, f.integer != 0);
      return;
    case FieldType::kInt64:
      enc.AddInt64(f.key, f.integer);
      return;
    case FieldType::kUint64:
      // Undoes the cast made in Uint, which keeps the bits and not the sign: the largest uint64_t
      // is held as -1 and comes back as 18446744073709551615.
      enc.AddUint64(f.key, static_cast<uint64_t>(f.integer));
      return;
    case FieldType::kFloat64:
      enc.AddFloat64(f.key, std::bit_cast<double>(f.integer));
      return;
    case FieldType::kFloat32:
      // Float32 stored its 32 bits zero-extended, so narrowing to uint32_t first gives back the
      // exact pattern; 1.0f travels as 0x3F800000.
      enc.AddFloat32(f.key, std::bit_cast<float>(static_cast<uint32_t>(f.integer)));
      return;
    case FieldType::kComplex128:
      enc.AddComplex128(f.key, {std::bit_cast<double>(f.integer), f.imag});
      return;
    case FieldType::kComplex64:
      // Unlike kFloat32, the real part was widened to double before its bits were stored, so it
      // has to be read as a double and then narrowed. Taking the low 32 bits as a float would give
      // a wrong number.
      enc.AddComplex64(f.key, {static_cast<float>(std::bit_cast<double>(f.integer)),
                               static_cast<float>(f.imag)});
      return;
    case FieldType::kString:
      enc.AddString(f.key, f.text);
      return;
    case FieldType::kByteString:
      enc.AddByteString(f.key, f.text);
      return;
    case FieldType::kBinary:
      enc.AddBinary(f.key, f.text);
      return;
    case FieldType::kDuration:
      enc.AddDuration(f.key, std::chrono::nanoseconds(f.integer));
      return;
    case FieldType::kTime: {
      Timestamp t;
      // Rebuilds the timestamp that Time took apart: integer is the UTC instant in nanoseconds,
      // and aux is the zone offset in seconds.
      t.utc = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(f.integer));
      t.offset_seconds = f.aux;
      enc.AddTime(f.key, t);
      return;
    }
    default:
      return;
  }
}

}  // namespace

void Field::AddTo(ObjectEncoder& enc) const {
  // A new FieldType needs a case here, and one in AddScalarTo too if it joins the scalar group. A
  // type that is missing from either switch is dropped without an error.
  switch (type) {
    case FieldType::kSkip:
      return;
    case FieldType::kBool:
    case FieldType::kInt64:
    case FieldType::kUint64:
    case FieldType::kFloat64:
    case FieldType::kFloat32:
    case FieldType::kComplex128:
    case FieldType::kComplex64:
    case FieldType::kString:
    case FieldType::kByteString:
    case FieldType::kBinary:
    case FieldType::kDuration:
    case FieldType::kTime:
      AddScalarTo(*this, enc);
      return;
    case FieldType::kError: {
      // Encoders that bracket sections handle errors themselves; this is the
      // plain keyed form.
      const auto* e = static_cast<const platform::Error*>(ptr);
      enc.AddString(key, e->Message());
      return;
    }
    case FieldType::kReflected:
      // The cast has to name the exact type whose address Any stored. json and ordered_json are
      // distinct types, which is why each has its own FieldType.
      ReportFailure(enc, key, enc.AddReflected(key, *static_cast<const nlohmann::json*>(ptr)));
      return;
    case FieldType::kOrderedReflected:
      ReportFailure(enc, key,
                    enc.AddReflected(key, *static_cast<const nlohmann::ordered_json*>(ptr)));
      return;
    case FieldType::kArray:
      // Array and Object store the address of the marshaler base, so the cast back from void goes
      // to that same base and not to a concrete class.
      ReportFailure(enc, key, enc.AddArray(key, *static_cast<const ArrayMarshaler*>(ptr)));
      return;
    case FieldType::kObject:
      ReportFailure(enc, key, enc.AddObject(key, *static_cast<const ObjectMarshaler*>(ptr)));
      return;
    case FieldType::kInline:
      // Writes into enc itself, with no key or enclosing object. Values added before a failure
      // stay in place, and as Inline leaves the key empty, the failure appears under plain
      // "Error".
      ReportFailure(enc, key, static_cast<const ObjectMarshaler*>(ptr)->MarshalLogObject(enc));
      return;
    case FieldType::kNamespace:
      enc.OpenNamespace(key);
      return;
    case FieldType::kStrings: {
      // Rebuilds the span from the data pointer and the element count that Strings kept in
      // integer.
      StringsMarshaler m({static_cast<const std::string*>(ptr), static_cast<size_t>(integer)});
      ReportFailure(enc, key, enc.AddArray(key, m));
      return;
    }
    case FieldType::kInt64s: {
      IntsMarshaler m({static_cast<const int64_t*>(ptr), static_cast<size_t>(integer)});
      ReportFailure(enc, key, enc.AddArray(key, m));
      return;
    }
  }
}

Field Skip() { return Make(FieldType::kSkip, {}); }

Field String(std::string_view key, std::string_view value) {
  Field f = Make(FieldType::kString, key);
  f.text = value;
  return f;
}

Field ByteString(std::string_view key, std::string_view bytes) {
  Field f = Make(FieldType::kByteString, key);
  f.text = bytes;
  return f;
}

Field Binary(std::string_view key, std::string_view bytes) {
  Field f = Make(FieldType::kBinary, key);
  f.text = bytes;
  return f;
}

Field Bool(std::string_view key, bool value) {
  Field f = Make(FieldType::kBool, key);
  f.integer = value ? 1 : 0;
  return f;
}

Field Int(std::string_view key, int64_t value) {
  Field f = Make(FieldType::kInt64, key);
  f.integer = value;
  return f;
}
Field Int64(std::string_view key, int64_t value) { return Int(key, value); }
// Widening keeps value and sign, so the narrower integers need no FieldType of their own.
Field Int32(std::string_view key, int32_t value) { return Int(key, value); }

Field Uint(std::string_view key, uint64_t value) {
  Field f = Make(FieldType::kUint64, key);
  f.integer = static_cast<int64_t>(value);
  return f;
}
Field Uint64(std::string_view key, uint64_t value) { return Uint(key, value); }
Field Uint32(std::string_view key, uint32_t value) { return Uint(key, value); }
Field Uintptr(std::string_view key, uintptr_t value) { return Uint(key, value); }

Field Float64(std::string_view key, double value) {
  Field f = Make(FieldType::kFloat64, key);
  // Keeps the raw bits, so fractions, infinities and negative zero survive, which a numeric
  // conversion to an integer would lose.
  f.integer = std::bit_cast<int64_t>(value);
  return f;
}

Field Float32(std::string_view key, float value) {
  Field f = Make(FieldType::kFloat32, key);
  f.integer = std::bit_cast<uint32_t>(value);
  return f;
}

Field Complex128(std::string_view key, std::complex<double> value) {
  Field f = Make(FieldType::kComplex128, key);
  f.integer = std::bit_cast<int64_t>(value.real());
  f.imag = value.imag();
  return f;
}

Field Complex64(std::string_view key, std::complex<float> value) {
  Field f = Make(FieldType::kComplex64, key);
  f.integer = std::bit_cast<int64_t>(static_cast<double>(value.real()));
  f.imag = value.imag();
  return f;
}

Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  Field f = Make(FieldType::kDuration, key);
  f.integer = value.count();
  return f;
}

Field Time(std::string_view key, const Timestamp& value) {
  Field f = Make(FieldType::kTime, key);
  f.integer = value.utc.time_since_epoch().count();
  f.aux = value.offset_seconds;
  return f;
}

Field Time(std::string_view key, std::chrono::system_clock::time_point value) {
  // ToLocal supplies the zone offset that a bare time_point lacks; the overload above then does
  // the storing.
  return Time(key, ToLocal(value));
}

Field NamedErr(std::string_view key, const platform::Error& e) {
  Field f = Make(FieldType::kError, key);
  // Only the address is kept. The kError type is what makes Field::error() hand it out, so an
  // encoder can treat errors apart from AddTo.
  f.ptr = &e;
  return f;
}

Field Err(const platform::Error& e) { return NamedErr("error", e); }

// The field points at the error inside the optional, so the optional itself has to outlive the use
// of the field.
Field Err(const std::optional<platform::Error>& e) { return e ? Err(*e) : NilErr(); }

Field Err(const platform::Status& s) { return s.ok() ? NilErr() : Err(s.error()); }

// The kSkip type makes AddTo return before it touches the encoder; the key is what sets this field
// apart from Skip().
Field NilErr() { return Make(FieldType::kSkip, "error"); }

Field Any(std::string_view key, const nlohmann::json& value) {
  Field f = Make(FieldType::kReflected, key);
  f.ptr = &value;
  return f;
}

Field Any(std::string_view key, const nlohmann::ordered_json& value) {
  Field f = Make(FieldType::kOrderedReflected, key);
  f.ptr = &value;
  return f;
}

Field Array(std::string_view key, const ArrayMarshaler& value) {
  Field f = Make(FieldType::kArray, key);
  f.ptr = &value;
  return f;
}

Field Object(std::string_view key, const ObjectMarshaler& value) {
  Field f = Make(FieldType::kObject, key);
  f.ptr = &value;
  return f;
}

Field Inline(const ObjectMarshaler& value) {
  Field f = Make(FieldType::kInline, {});
  f.ptr = &value;
  return f;
}

Field Namespace(std::string_view key) { return Make(FieldType::kNamespace, key); }

Field Strings(std::string_view key, std::span<const std::string> values) {
  Field f = Make(FieldType::kStrings, key);
  f.ptr = values.data();
  // With ptr this is the whole span. For an empty span the count is 0, so AddTo never reads
  // through the pointer.
  f.integer = static_cast<int64_t>(values.size());
  return f;
}

Field Ints(std::string_view key, std::span<const int64_t> values) {
  Field f = Make(FieldType::kInt64s, key);
  f.ptr = values.data();
  f.integer = static_cast<int64_t>(values.size());
  return f;
}

}  // namespace kavrel::log

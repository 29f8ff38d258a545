// Customisation point for the few field types that carry a codec of their own
// (images). A specialisation provides, as static functions:
//   void write_bin(BinWriter&, const T&);     bool read_bin(BinReader&, T&);
//   void write_json(JsonWriter&, const T&);   bool read_json(JsonReader&, T&);
//   void debug(DebugWriter&, const T&);
// and, for the schema generator, `static constexpr std::string_view schema_name`
// plus `static void schema(...)` (see the schema generator).
#pragma once

namespace wire {

template <class T>
struct CustomCodec;

template <class T>
concept HasCustomCodec = requires { &CustomCodec<T>::write_bin; };

}  // namespace wire

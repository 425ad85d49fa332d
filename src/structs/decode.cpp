/*
 * Decodes the JSON of a storage notification into a MinioParam. DecodeMinioParam repairs the text
 * where needed, parses it with simdjson, checks the number of records and then walks the tree with
 * the decode_value overloads. Each record type has a Schema table that pairs JSON keys with
 * decoders made from member pointers, and the generic decode_value looks keys up there and
 * recurses into nested records. Null values and absent keys leave the target untouched, and the
 * first type error stops the decoding.
 */
#include "structs/decode.h"

#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/core/sizes.h"
#include "platform/core/text.h"
#include "structs/json_input.h"

namespace structs {

namespace {

using platform::Status;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Where a value goes, for error texts: "field Object.size", or the top-level "value".
struct Where {
    // An empty type marks the top level. Both are views, filled from the static Schema tables, so
    // they stay valid while an error text is built.
    std::string_view type;
    std::string_view key;
};

std::string_view kind_name(element_type t) {
    switch (t) {
    case element_type::ARRAY:
        return "array";
    case element_type::OBJECT:
        return "object";
    case element_type::STRING:
        return "string";
    case element_type::BOOL:
        return "bool";
    case element_type::NULL_VALUE:
        return "null";
    default:
        // Signed, unsigned and floating-point elements all land here, as the error texts make no
        // difference between them.
        return "number";
    }
}

// For {"name": 5} in a bucket this gives "json: cannot unmarshal number into field Bucket.Name of
// type string".
Status type_error(element value, const Where& where, std::string_view target) {
    const std::string place = where.type.empty()
                                  ? std::string("value")
                                  : fmt::format("field {}.{}", where.type, where.key);
    return platform::fail(fmt::format("json: cannot unmarshal {} into {} of type {}",
                                      kind_name(value.type()), place, target));
}

// Letter-case-insensitive key match. Besides ASCII letters, KELVIN SIGN folds to k and LATIN
// SMALL LETTER LONG S to s: these are the only non-ASCII characters whose case folding reaches
// an ASCII letter. `field` is ASCII.
bool fold_equal(std::string_view key, std::string_view field) {
    // Counts bytes of key, while the loop steps through characters of field; the two drift apart
    // when a folded character takes 2 or 3 bytes. For field "s3" and a key of LONG S followed by
    // "3", i goes 0, 2, 3 and ends at the key's size.
    std::size_t i = 0;
    for (const char f : field) {
        if (i >= key.size()) {
            // The key ran out before the field did: "siz" does not match "size".
            return false;
        }
        const char lf = platform::ascii_lower_char(f);
        if (static_cast<unsigned char>(key[i]) < 0x80) {
            if (platform::ascii_lower_char(key[i]) != lf) {
                return false;
            }
            ++i;
        } else if (lf == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
        } else if (lf == 's' && key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else {
            return false;
        }
    }
    // Bytes left over in the key mean no match: "keys" is not "key".
    return i == key.size();
}

// One table row. The plain function pointer gives members of different types the same row type, so
// one array can hold them all.
template <class T> struct Field {
    std::string_view key;
    Status (*decode)(T& out, element value, const Where& where);
};

// Per record type: its name for error texts and its fields in declaration order.
template <class T> struct Schema;

// Null is accepted and changes nothing, so a repeated key whose second value is null keeps the
// first value.
Status decode_value(element value, std::string& out, const Where& where) {
    if (value.is_null()) {
        return {};
    }
    std::string_view text;
    if (value.get(text)) {
        return type_error(value, where, "string");
    }
    // The view points into the parser's memory, which the next parse overwrites, so the text is
    // copied.
    out.assign(text);
    return {};
}

Status decode_value(element value, std::int64_t& out, const Where& where) {
    if (value.is_null()) {
        return {};
    }
    // Only an integer literal in range is an INT64 element: 12.5, 1e3 and 2^63 are not.
    if (value.type() != element_type::INT64) {
        return type_error(value, where, "int64");
    }
    // The type check above has already ruled out an error, so the unchecked access is valid here.
    out = value.get_int64().value_unsafe();
    return {};
}

// A nested record; the plain overloads above take precedence for text and integers.
template <class T> Status decode_value(element value, T& out, const Where& where);

// Null leaves the optional as it was, while an empty array engages it with an empty list, so
// callers can tell the two apart when the key occurs once.
Status decode_value(element value, std::optional<std::vector<Records>>& out, const Where& where) {
    if (value.is_null()) {
        return {};
    }
    simdjson::dom::array items;
    if (value.get(items)) {
        return type_error(value, where, "[]Records");
    }
    // A repeated key decodes over the records already there, element by element.
    std::vector<Records>& list = out ? *out : out.emplace();
    // Position in the new array. Elements below the old size are decoded over existing records and
    // keep the fields the new ones don't mention; past the end a fresh record is added.
    std::size_t n = 0;
    for (const element item : items) {
        if (n == list.size()) {
            list.emplace_back();
        }
        // A null element is an empty record.
        if (Status st = decode_value(item, list[n], where); !st) {
            return st;
        }
        ++n;
    }
    // Drops records left from a longer earlier list: after 3 records and then a second list of 1,
    // only the first remains, holding fields merged from both.
    list.resize(n);
    return {};
}

template <class> struct MemberOf;
// Splits a member pointer type into its parts: for &Bucket::Name, V is std::string and Owner is
// Bucket.
template <class T, class V> struct MemberOf<V T::*> { using Owner = T; };

// The decoder of one field, from its member pointer.
template <auto M>
Status field(typename MemberOf<decltype(M)>::Owner& out, element value, const Where& where) {
    // The member's type picks the overload: text, integer, record list, or the generic template
    // for a nested record.
    return decode_value(value, out.*M, where);
}

// Tries the exact spelling over the whole table first and ignores case only if that finds nothing:
// "name" misses "Name" in the first pass and matches it in the second. The pointer returned refers
// to a static table, and null means an unknown key.
template <class T> const Field<T>* match_field(std::string_view key) {
    for (const Field<T>& f : Schema<T>::fields) {
        if (f.key == key) {
            return &f;
        }
    }
    for (const Field<T>& f : Schema<T>::fields) {
        if (fold_equal(key, f.key)) {
            return &f;
        }
    }
    return nullptr;
}

// Writes only the members whose keys occur, so decoding twice into the same record merges the two.
template <class T> Status decode_value(element value, T& out, const Where& where) {
    if (value.is_null()) {
        return {};
    }
    simdjson::dom::object members;
    if (value.get(members)) {
        return type_error(value, where, Schema<T>::name);
    }
    // In document order, so that a later duplicate key wins.
    for (const simdjson::dom::key_value_pair member : members) {
        const Field<T>* f = match_field<T>(member.key);
        if (f == nullptr) {
            // Unknown keys are passed over whatever their value, so new fields in the event do no
            // harm.
            continue;
        }
        // Errors carry the table's spelling of the key, not the document's: a wrong value under
        // "name" is reported as Bucket.Name.
        if (Status st = f->decode(out, member.value, Where{Schema<T>::name, f->key}); !st) {
            return st;
        }
    }
    return {};
}

template <> struct Schema<UserMetadata> {
    static constexpr std::string_view name = "UserMetadata";
    static constexpr Field<UserMetadata> fields[] = {
        {"X-Amz-Meta-Baby-Id", field<&UserMetadata::XAmzMetaBabyId>},
        {"X-Amz-Meta-Group-Company-Id", field<&UserMetadata::XAmzMetaGroupCompanyId>},
        {"X-Amz-Meta-Photo-Date", field<&UserMetadata::XAmzMetaPhotoDate>},
        {"X-Amz-Meta-Width", field<&UserMetadata::XAmzMetaWidth>},
        {"X-Amz-Meta-Height", field<&UserMetadata::XAmzMetaHeight>},
        {"X-Amz-Meta-Upload-Id", field<&UserMetadata::XAmzMetaUploadId>},
        {"X-Amz-Meta-User-Mobile", field<&UserMetadata::XAmzMetaUserMobile>},
        {"X-Amz-Meta-Staff-Id", field<&UserMetadata::XAmzMetaStaffId>},
        {"X-Amz-Meta-Staff-Name", field<&UserMetadata::XAmzMetaStaffName>},
        {"X-Amz-Meta-Order-Id", field<&UserMetadata::XAmzMetaOrderId>},
        {"X-Amz-Meta-Fc", field<&UserMetadata::XAmzMetaFc>},
    };
};

template <> struct Schema<ResponseElements> {
    static constexpr std::string_view name = "ResponseElements";
    static constexpr Field<ResponseElements> fields[] = {
        {"content-length", field<&ResponseElements::ContentLength>},
        {"x-amz-request-id", field<&ResponseElements::XAmzRequestId>},
        {"x-minio-deployment-id", field<&ResponseElements::XMinioDeploymentId>},
        {"x-minio-origin-endpoint", field<&ResponseElements::XMinioOriginEndpoint>},
    };
};

// MinIO sends "name" and "arn"; letter-case-insensitive matching reads them.
template <> struct Schema<Bucket> {
    static constexpr std::string_view name = "Bucket";
    static constexpr Field<Bucket> fields[] = {
        {"Name", field<&Bucket::Name>},
        {"Arn", field<&Bucket::Arn>},
    };
};

// userMetadata is a nested record; its decoder goes through the generic decode_value to the
// UserMetadata table.
template <> struct Schema<Object> {
    static constexpr std::string_view name = "Object";
    static constexpr Field<Object> fields[] = {
        {"key", field<&Object::Key>},
        {"size", field<&Object::Size>},
        {"eTag", field<&Object::ETag>},
        {"userMetadata", field<&Object::UserMetadata>},
    };
};

template <> struct Schema<S3> {
    static constexpr std::string_view name = "S3";
    static constexpr Field<S3> fields[] = {
        {"s3SchemaVersion", field<&S3::S3SchemaVersion>},
        {"configurationId", field<&S3::ConfigurationId>},
        {"bucket", field<&S3::Bucket>},
        {"object", field<&S3::Object>},
    };
};

template <> struct Schema<Records> {
    static constexpr std::string_view name = "Records";
    static constexpr Field<Records> fields[] = {
        {"eventVersion", field<&Records::EventVersion>},
        {"eventSource", field<&Records::EventSource>},
        {"awsRegion", field<&Records::AwsRegion>},
        {"eventTime", field<&Records::EventTime>},
        {"eventName", field<&Records::EventName>},
        {"s3", field<&Records::S3>},
        {"responseElements", field<&Records::ResponseElements>},
    };
};

// The top level has an EventName of its own besides the eventName of each record; the tables are
// per type, so the two never mix.
template <> struct Schema<MinioParam> {
    static constexpr std::string_view name = "MinioParam";
    static constexpr Field<MinioParam> fields[] = {
        {"EventName", field<&MinioParam::EventName>},
        {"Key", field<&MinioParam::Key>},
        {"Records", field<&MinioParam::Records>},
    };
};

// The depth named in the message is the limit given to parser.allocate, so both must keep using
// kMaxJsonDepth.
std::string parse_error_text(simdjson::error_code err) {
    switch (err) {
    case simdjson::EMPTY:
        return "unexpected end of JSON input";
    case simdjson::DEPTH_ERROR:
        return fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
    default:
        return fmt::format("invalid JSON: {}", simdjson::error_message(err));
    }
}

// Records in every "Records" list of the top level (a duplicate key is decoded again).
std::size_t count_records(element root) {
    simdjson::dom::object top;
    if (root.get(top) != simdjson::SUCCESS) {
        // Not an object, so there is nothing to count; decode_value then accepts null or reports
        // the type error.
        return 0;
    }
    std::size_t count = 0;
    for (auto field : top) {
        simdjson::dom::array list;
        // Matches keys as loosely as match_field does, so a list under "records" cannot slip past
        // the limit. Two lists of 600 count as 1200, although decoding would leave 600 records.
        if (fold_equal(field.key, "Records") && field.value.get(list) == simdjson::SUCCESS) {
            for ([[maybe_unused]] auto item : list) {
                ++count;
            }
        }
    }
    return count;
}

// Documents up to this size are parsed with a parser kept by the thread; larger ones get a
// parser of their own, so no thread keeps the memory of its largest document.
constexpr std::size_t kReusedParserCapacity = 256 * platform::kKiB;

} // namespace

platform::Result<MinioParam> DecodeMinioParam(std::string_view json) {
    return DecodeMinioParam(json, DecodeLimits{});
}

platform::Result<MinioParam> DecodeMinioParam(std::string_view json, const DecodeLimits& limits) {
    // When a repair was made, text views this string, so it must stay alive until parsing is over.
    std::optional<std::string> repaired = repair_strings(json);
    std::string_view text = repaired ? std::string_view(*repaired) : json;

    // Kept between calls on the same thread; each parse overwrites the previous document, so
    // nothing returned may point into it.
    thread_local simdjson::dom::parser reused;
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::parser* chosen = &reused;
    // A document of exactly 262144 bytes still uses the thread's parser; one byte more gets its
    // own, freed on return.
    if (text.size() > kReusedParserCapacity) {
        chosen = &own.emplace();
    }
    simdjson::dom::parser& parser = *chosen;
    // The thread's parser is sized for the full 256 KiB even for a small document; a parser of its
    // own gets just the document's size.
    if (parser.allocate(std::max(text.size(), own ? text.size() : kReusedParserCapacity),
                        kMaxJsonDepth) != simdjson::SUCCESS) {
        return platform::fail("json: out of memory for a document of " +
                              std::to_string(text.size()) + " bytes");
    }
    element root;
    simdjson::error_code err = parser.parse(text.data(), text.size()).get(root);
    std::optional<std::string> tamed;
    if (err == simdjson::NUMBER_ERROR) {
        // Second attempt, made only for numbers the parser rejects. If nothing was rewritten, the
        // number error stands and is reported below.
        tamed = tame_huge_numbers(text);
        if (tamed) {
            err = parser.parse(tamed->data(), tamed->size()).get(root);
        }
    }
    if (err != simdjson::SUCCESS) {
        return platform::fail(parse_error_text(err));
    }
    // Checked before any record is built, so an oversized list costs no record memory; a count
    // equal to the limit passes.
    if (const auto count = count_records(root); count > limits.max_records) {
        return platform::fail(
            platform::ErrorKind::too_large,
            fmt::format("json: too many records: {}, at most {}", count, limits.max_records));
    }

    // The top level must be an object or null, like any nested record.
    MinioParam param;
    // The empty Where makes errors speak of the "value": an array at the top gives "json: cannot
    // unmarshal array into value of type MinioParam". A top-level null yields a default
    // MinioParam.
    if (Status st = decode_value(root, param, Where{}); !st) {
        return tl::unexpected(st.error());
    }
    return param;
}

} // namespace structs

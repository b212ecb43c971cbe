#pragma once
// The dictionary mark of label members: a record lists its label members with the table in which
// the reading library's dictionary holds their texts.
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <string_view>

namespace mivora::vitale::model::data {

struct Dictionnaire {
    /// The library's dictionary tables; the numbers are the library's own (not contiguous).
    enum class Table : std::int32_t {
        TABLE_REGIME = 1,
        TABLE_CAISSE = 2,
        TABLE_GESTION = 3,
        TABLE_QUALITE = 6,
        TABLE_CIVILITE = 7,
        TABLE_DIVERS = 11,
        TABLE_DROIT = 12,
        TABLE_CMU = 13,
        TABLE_CODEROUT = 14,
        TABLE_INDICAMC = 15,
        TABLE_INDICMUT = 16,
        TABLE_PRJEURO = 17,
        TABLE_SERVAMO = 18,
        TABLE_SERVMUTAMC = 19,
        TABLE_STS = 20,
        TABLE_MEDECIN = 21,
    };

    [[nodiscard]] static constexpr std::int32_t getCode(Table t) {
        return static_cast<std::int32_t>(t);
    }
};
BOOST_DESCRIBE_ENUM(Dictionnaire::Table, TABLE_REGIME, TABLE_CAISSE, TABLE_GESTION, TABLE_QUALITE,
                    TABLE_CIVILITE, TABLE_DIVERS, TABLE_DROIT, TABLE_CMU, TABLE_CODEROUT,
                    TABLE_INDICAMC, TABLE_INDICMUT, TABLE_PRJEURO, TABLE_SERVAMO, TABLE_SERVMUTAMC,
                    TABLE_STS, TABLE_MEDECIN)

/// One label member of a record and its table.
struct DictionnaireMark {
    std::string_view member;
    Dictionnaire::Table table;
};

}  // namespace mivora::vitale::model::data

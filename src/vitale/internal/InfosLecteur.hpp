#pragma once
// One reader in the library's own memory layout: 266 bytes, natural alignment.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vitale/model/CardReaderInfo.hpp"

namespace mivora::vitale::internal {

struct InfosLecteur {
    std::uint8_t nom_ressource[256];  // ends at the first zero byte, if any
    std::int8_t mode_acces;
    std::int8_t indiceRM;
    std::int8_t isInit;
    std::int16_t num_lect;  // after one byte of padding
    std::int16_t num_coupleur;
    std::int16_t type_carte;

    [[nodiscard]] std::optional<mivora::vitale::model::ReaderType> getReaderType() const;
    [[nodiscard]] std::optional<mivora::vitale::model::CardReaderAccessMode> getAccessMode() const;
    [[nodiscard]] mivora::vitale::model::CardReaderInfo toCardReaderInfo() const;
};

}  // namespace mivora::vitale::internal

using mivora::vitale::internal::InfosLecteur;
static_assert(sizeof(InfosLecteur) == 266);
static_assert(alignof(InfosLecteur) == 2);
static_assert(offsetof(InfosLecteur, nom_ressource) == 0);
static_assert(offsetof(InfosLecteur, mode_acces) == 256);
static_assert(offsetof(InfosLecteur, indiceRM) == 257);
static_assert(offsetof(InfosLecteur, isInit) == 258);
static_assert(offsetof(InfosLecteur, num_lect) == 260);
static_assert(offsetof(InfosLecteur, num_coupleur) == 262);
static_assert(offsetof(InfosLecteur, type_carte) == 264);

#pragma once
// The C entry points of the Vitale card-reading library that the agent calls, as native types.
// Texts are zero-terminated Windows-1252 strings; areas are caller-owned, zero-filled bytes.
#include <cstdint>

#include "vitale/internal/InfosLecteur.hpp"

extern "C" {
using ApiLecResult = long;

using Lec_ListeLecteurs_t = ApiLecResult(const char* repertoire, InfosLecteur* lecteurs,
                                         std::int32_t* nbLecteurs, std::int32_t* codeErreur);
using Lec_InitLecteurs_t = ApiLecResult(const char* repertoire, const char* lecteurVitale,
                                        const char* lecteurCps, std::int32_t* codeErreur);
using Lec_InformationsAPI_t = ApiLecResult(const char* repertoire, std::int32_t* taille, char* xml,
                                           std::int32_t* codeErreur);
using Lec_OuvertureSession_t = ApiLecResult(const char* repertoire, const char* appliAppelante,
                                            std::int32_t* session, std::int32_t* codeErreur);
using Lec_IntroductionMstCPS_t = ApiLecResult(std::int32_t session, std::int32_t tempAttente,
                                              char* codeCivilite, char* nomPatronymique,
                                              std::int32_t* etatCarte, std::int32_t* codeErreur);
using Lec_ControleCPS_t = ApiLecResult(std::int32_t session, const char* pin, char* finValidite,
                                       char* zone2, char* typeCarte, char* nbCodeIncorrect,
                                       char* zone5, std::int32_t* codeErreur);
using Lec_IntroductionMstVitale_t = ApiLecResult(std::int32_t session, std::int32_t tempAttente,
                                                 std::int32_t* etatCarte, std::int32_t* codeErreur);
using Lec_LectureVitale_t = ApiLecResult(std::int32_t sessionVitale, std::int32_t sessionCps,
                                         char* xml, std::int32_t* taille, std::int32_t* codeErreur);
using Lec_LectureVitaleDonneesIdentification_t = ApiLecResult(std::int32_t sessionVitale, char* xml,
                                                              std::int32_t* taille,
                                                              std::int32_t* codeErreur);
using Lec_Dictionnaire_t = ApiLecResult(const char* repertoire, std::int32_t table,
                                        const char* code, const char* code2, char* libelle,
                                        std::int32_t* taille, std::int32_t* codeErreur);
using Lec_FermetureSession_t = ApiLecResult(std::int32_t session, std::int32_t* codeErreur);
}

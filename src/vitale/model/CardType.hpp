#pragma once
#include <boost/describe/enum.hpp>

namespace mivora::vitale::model {

/// The card a Vitale-side value or dialog is about.
enum class CardType { VITALE, CPS, CPA, CPE, CPF, CDE };
BOOST_DESCRIBE_ENUM(CardType, VITALE, CPS, CPA, CPE, CPF, CDE)

}  // namespace mivora::vitale::model

// The band-management side of onboarding, the page's "host" action on a management device:
// the seven operations of the band's onboarding service under this device's sync token, with
// what only this device adds (nearby requests, invitation QR, web-bridge grants, the mixer
// app's answer, the local copy of the log). No state of its own.
#pragma once

#include <boost/json/value.hpp>

#include "app/src/onboarding/onboarding.h"
#include "base/src/result.h"

namespace morvel_setlist_app_lib::onboarding {

// `body` {"op", "input"}, under the caller's band-action guard. "Koppel de online bibliotheek
// op het beheertoestel", "Onboardingactie ontbreekt", "Onbekende beheeractie", "Koppelverzoek
// is intussen veranderd", "Webbrug niet gereed", "Uitnodiging ontbreekt", "Logboek niet
// leesbaar", "Logboek niet opgeslagen", the service's and the callees' sentences.
Result<boost::json::value> host(const Context& context, const boost::json::value& body);

// The discovery slot's object, made on first use; null when the slot is poisoned or no
// discovery can start. Call with the slot locked.
Discovery* nearby_discovery(NearbySlot::Locked& slot);

}  // namespace morvel_setlist_app_lib::onboarding

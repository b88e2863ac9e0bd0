/*
 * Decoding goes through DecodeRecord, using THandbrake's BRIM_RECORD field list.
 */
#include "Devices/uHandbrake.h"

std::optional<THandbrake> THandbrake::Decode(std::span<const std::uint8_t> data)
{
    return DecodeRecord<THandbrake>(data);
}

# A telemetry plug-in for a game that sends its telemetry as UDP datagrams.
#
# Set Plugins/UDPPort to the port the game sends to. Every datagram is copied into one of the
# shared-memory blocks /dev/shm/$ZAVUDP0 .. $ZAVUDP9; the run script routes this game's datagrams
# (they start with the bytes "ZG") into block 1 and reads them from there:
#
#   offset 0  2 bytes  "ZG"
#   offset 2  float    engine speed (rpm), little-endian
#   offset 6  float    maximum engine speed
#   offset 10 float    speed in km/h
#   offset 14 int8     gear (-1 reverse, 0 neutral)
#
# On Linux a block is opened as a file and mapped (mmap.mmap(-1, size, tagname) is Windows only).
# Avoid multiprocessing.shared_memory: it unlinks the block when the script's interpreter ends.

UDP_BLOCK_PATH = "/dev/shm/$ZAVUDP1"
_block = None
_pattern_set = False


class ExampleUdpGameInfo:
    Name = "Example UDP game"
    PluginType = "telemetry"
    Author = "ZAV UI"
    Description = "Reads the example game's UDP telemetry from shared-memory block 1."
    Version = "1.0"


def PluginInfo():
    return ExampleUdpGameInfo()

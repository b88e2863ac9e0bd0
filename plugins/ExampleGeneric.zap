# A generic plug-in: its run script (ExampleGeneric.zae) runs once when the plug-ins are loaded.


class ExampleGenericInfo:
    Name = "Example generic plug-in"
    PluginType = "generic"
    Author = "ZAV UI"
    Description = "Writes one line to the log window when it is loaded."
    Version = "1.0"


def PluginInfo():
    return ExampleGenericInfo()

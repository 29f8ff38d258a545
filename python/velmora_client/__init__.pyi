# Type stubs for the names re-exported from velmora_client._velmora_client.

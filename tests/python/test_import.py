import velmora_client


def test_package_wraps_the_extension_module():
    assert velmora_client.__name__ == "velmora_client"
    assert velmora_client._velmora_client.__name__ == "velmora_client._velmora_client"
    assert velmora_client.__doc__ == velmora_client._velmora_client.__doc__
    assert set(velmora_client.__all__) <= set(dir(velmora_client))

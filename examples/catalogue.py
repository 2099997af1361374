"""The catalogue end to end.

1. Describe the application's `Order` tree and store it in a catalogue file.
2. In a fresh interpreter that never imports the application, rebuild `Order` and the classes
   it holds from the file alone, make a record with it, and time the lookups.
"""
import os
import subprocess
import sys
import tempfile
import timeit

from orna_engine import SqliteEngine
from orna_models.model import DataModel

DOMAIN = "sales"
HERE = os.path.dirname(os.path.abspath(__file__))


def catalogue_class(path):
    class Catalogue(DataModel):
        _engine = SqliteEngine.at(path)

    return Catalogue


def print_models(records):
    print(f"{'model':<10} {'field':<10} {'field class':<22} description")
    for record in records:
        for field in record.field_list:
            print(f"{record.model_name:<10} {field.field_name:<10} {field.class_name:<22} "
                  f"{field.description}")


def describe_and_store(path):
    sys.path.insert(0, HERE)
    from shop import Order

    catalogue = catalogue_class(path)
    dumped = catalogue.dump_models(Order, None, DOMAIN)
    catalogue.upsert_models(Order, None, DOMAIN)
    print(f"stored {len(dumped)} models of domain {DOMAIN!r} in {os.path.basename(path)}:\n")
    print_models(dumped.values())


def rebuild(path):
    # The application's module must not be importable here: everything comes from the file.
    sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry) != HERE]
    catalogue = catalogue_class(path)
    start = timeit.default_timer()
    order_class = catalogue.get_class(DOMAIN, "Order")
    first = timeit.default_timer() - start
    assert "shop" not in sys.modules
    print("rebuilt from storage, in the order they entered the class library:")
    for (domain, name), cls in catalogue._model_library.items():
        fields = ", ".join(cls._fields)
        print(f"  {domain}/{name:<9} {cls.__bases__[0].__name__:<17} fields: {fields}")
    customer_class = order_class._fields["customer"].document_type_class
    address_class = customer_class._fields["address"].document_type_class
    order = order_class(
        number="A-1001",
        customer=customer_class(name="Ada", address=address_class(city="Lyon")),
        tags=["priority"],
    )
    print(f"\na record of the rebuilt class: {order.get_display_data()}")
    print(f"its documents go to the collection {order_class.get_collection_name(None)!r}")
    runs = 100_000
    second = timeit.timeit(lambda: catalogue.get_class(DOMAIN, "Order"), number=runs) / runs
    print(f"\nfirst lookup (rebuilt from the file): {first * 1e3:.2f} ms")
    print(f"next lookups (class library): {second * 1e9:.0f} ns, "
          f"{first / second:,.0f} times faster")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--rebuild":
        rebuild(sys.argv[2])
        return
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "catalogue.db")
        describe_and_store(path)
        print("\n--- a fresh interpreter, without the application's module ---\n", flush=True)
        subprocess.run([sys.executable, os.path.abspath(__file__), "--rebuild", path], check=True)


if __name__ == "__main__":
    main()
